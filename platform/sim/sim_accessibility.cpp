#include "sim/sim_accessibility.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "orvix/common/log.h"
#include "orvix/common/text.h"

namespace orvix::sim {

using ax::AXError;
using ax::Element;
using ax::Value;
using WorldPtr = std::shared_ptr<const World>;

namespace {

constexpr std::string_view kSystemWideIdentity = "systemWide";

class SimElementRef;

Element makeElement(SimAccessibility& owner, const WorldPtr& world, int index);

// Turns a stored value into what a read answers.
AXError materialize(SimAccessibility& owner, const WorldPtr& world, const StoredValue& stored,
                    Value& out) {
  switch (stored.shape) {
    case StoredValue::Shape::Plain:
      out = stored.plain;
      return ax::kAXErrorSuccess;
    case StoredValue::Shape::Error:
      return stored.error;
    case StoredValue::Shape::OneElement:
      out = makeElement(owner, world, stored.elements.empty() ? -1 : stored.elements[0]);
      return ax::kAXErrorSuccess;
    case StoredValue::Shape::ElementList: {
      ax::List list;
      list.reserve(stored.elements.size());
      for (int index : stored.elements)
        list.emplace_back(makeElement(owner, world, index));
      out = std::move(list);
      return ax::kAXErrorSuccess;
    }
  }
  return ax::kAXErrorFailure;
}

AXError elementList(SimAccessibility& owner, const WorldPtr& world, const std::vector<int>& nodes,
                    Value& out) {
  ax::List list;
  list.reserve(nodes.size());
  for (int index : nodes)
    list.emplace_back(makeElement(owner, world, index));
  out = std::move(list);
  return ax::kAXErrorSuccess;
}

bool isUnsupported(const Node& node, std::string_view name) {
  return std::find(node.unsupported.begin(), node.unsupported.end(), name) !=
         node.unsupported.end();
}

AXError lookup(SimAccessibility& owner, const WorldPtr& world, int index, std::string_view attr,
               Value& out, bool honourUnsupported = true);

bool hasRole(SimAccessibility& owner, const WorldPtr& world, int index, std::string_view attr,
             std::string_view role) {
  Value v;
  if (lookup(owner, world, index, attr, v) != ax::kAXErrorSuccess) return false;
  const auto* text = v.as<std::string>();
  return text && *text == role;
}

// What the text reads of a node index into: its AXValue; for a web area without a text value,
// the text values of the nodes below it in document order, one per line (secure fields and
// what lies below them left out). An AXValue the node does not expose still holds its text.
AXError textContent(SimAccessibility& owner, const WorldPtr& world, int index, std::string& out) {
  Value value;
  AXError e = lookup(owner, world, index, "AXValue", value, /*honourUnsupported=*/false);
  if (e == ax::kAXErrorSuccess) {
    const auto* text = value.as<std::string>();
    if (!text) return ax::kAXErrorNoValue;
    out = *text;
    return ax::kAXErrorSuccess;
  }
  if (!hasRole(owner, world, index, "AXRole", "AXWebArea")) return e;
  out.clear();
  std::vector<int> stack(world->nodes[index].children.rbegin(),
                         world->nodes[index].children.rend());
  while (!stack.empty()) {
    int node = stack.back();
    stack.pop_back();
    if (hasRole(owner, world, node, "AXSubrole", "AXSecureTextField")) continue;
    Value v;
    if (lookup(owner, world, node, "AXValue", v) == ax::kAXErrorSuccess) {
      const auto* text = v.as<std::string>();
      if (text && !text->empty()) {
        if (!out.empty()) out += '\n';
        out += *text;
      }
    }
    const auto& children = world->nodes[node].children;
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return ax::kAXErrorSuccess;
}

ax::TextMarker markerAt(std::int64_t offset) {
  return ax::TextMarker{std::to_string(offset)};
}

// Attributes computed from a node's text: its length, and for a web area the markers at both
// ends and the selection as a marker range. kAXErrorAttributeUnsupported when `attr` is none of
// them or the node has no text.
AXError computedTextAttribute(SimAccessibility& owner, const WorldPtr& world, int index,
                              std::string_view attr, Value& out) {
  const bool webAttr = attr == "AXStartTextMarker" || attr == "AXEndTextMarker" ||
                       attr == "AXSelectedTextMarkerRange";
  if (attr != "AXNumberOfCharacters" && !webAttr) return ax::kAXErrorAttributeUnsupported;
  if (webAttr && !hasRole(owner, world, index, "AXRole", "AXWebArea"))
    return ax::kAXErrorAttributeUnsupported;
  std::string text;
  if (textContent(owner, world, index, text) != ax::kAXErrorSuccess)
    return ax::kAXErrorAttributeUnsupported;
  const auto length = static_cast<std::int64_t>(utf16Length(text));
  if (attr == "AXNumberOfCharacters") {
    out = ax::Number{static_cast<double>(length)};
  } else if (attr == "AXStartTextMarker") {
    out = markerAt(0);
  } else if (attr == "AXEndTextMarker") {
    out = markerAt(length);
  } else {
    Value selection;
    if (lookup(owner, world, index, "AXSelectedTextRange", selection) != ax::kAXErrorSuccess)
      return ax::kAXErrorNoValue;
    const auto* range = selection.as<ax::Range>();
    if (!range) return ax::kAXErrorNoValue;
    const std::int64_t start = std::clamp<std::int64_t>(range->location, 0, length);
    const std::int64_t end =
        std::clamp<std::int64_t>(start + std::max<std::int64_t>(range->length, 0), start, length);
    out = ax::TextMarkerRange{markerAt(start), markerAt(end)};
  }
  return ax::kAXErrorSuccess;
}

// An attribute of a node as the desktop describes it: a written value first, then the file's
// value, then what the tree structure and the node's text imply. Names the node lists as
// unsupported answer kAXErrorAttributeUnsupported unless written.
AXError lookup(SimAccessibility& owner, const WorldPtr& world, int index, std::string_view attr,
               Value& out, bool honourUnsupported) {
  const Node& node = world->nodes[index];
  if (world->hasOverlay[index].load(std::memory_order_acquire)) {
    std::lock_guard lock(world->overlayMutex);
    auto it = world->overlay.find(index);
    if (it != world->overlay.end()) {
      for (const auto& [name, value] : it->second) {
        if (name == attr) {
          out = value;
          return ax::kAXErrorSuccess;
        }
      }
    }
  }
  if (honourUnsupported && isUnsupported(node, attr)) return ax::kAXErrorAttributeUnsupported;
  for (const auto& [name, stored] : node.attributes) {
    if (name == attr) return materialize(owner, world, stored, out);
  }
  if (attr == "AXChildren" || (node.isApplication && attr == "AXWindows"))
    return elementList(owner, world, node.children, out);
  if (attr == "AXParent") {
    if (node.parent < 0) return ax::kAXErrorNoValue;
    out = makeElement(owner, world, node.parent);
    return ax::kAXErrorSuccess;
  }
  if (node.isApplication && attr == "AXRole") {
    out = std::string("AXApplication");
    return ax::kAXErrorSuccess;
  }
  return computedTextAttribute(owner, world, index, attr, out);
}

AXError lookupSystemWide(SimAccessibility& owner, const WorldPtr& world, std::string_view attr,
                         Value& out) {
  for (const auto& [name, stored] : world->systemWide.attributes) {
    if (name == attr) return materialize(owner, world, stored, out);
  }
  if (attr == "AXRole") {
    out = std::string("AXSystemWide");
    return ax::kAXErrorSuccess;
  }
  if (attr != "AXFocusedApplication" && attr != "AXFocusedUIElement")
    return ax::kAXErrorAttributeUnsupported;
  const App* app = world->frontmost ? world->appWithPid(*world->frontmost) : nullptr;
  if (!app) return ax::kAXErrorNoValue;
  if (attr == "AXFocusedApplication") {
    out = makeElement(owner, world, app->node);
    return ax::kAXErrorSuccess;
  }
  return lookup(owner, world, app->node, "AXFocusedUIElement", out);
}

std::optional<std::int64_t> markerOffset(const ax::TextMarker& marker) {
  std::int64_t value = 0;
  const char* begin = marker.data.data();
  const char* end = begin + marker.data.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

AXError substringUtf16(const std::string& text, std::int64_t start, std::int64_t length,
                       Value& out) {
  auto slice = utf16SubstringAsWtf8(text, start, length);
  if (!slice) return ax::kAXErrorIllegalArgument;
  out = std::move(*slice);
  return ax::kAXErrorSuccess;
}

// The parameterized reads every node with text answers.
constexpr std::string_view kTextReads[] = {"AXStringForRange",
                                           "AXStringForTextMarkerRange",
                                           "AXTextMarkerRangeForUnorderedTextMarkers",
                                           "AXTextMarkerForIndex",
                                           "AXIndexForTextMarker",
                                           "AXLengthForTextMarkerRange"};

class SimElementRef final : public ax::ElementRef {
 public:
  SimElementRef(SimAccessibility& owner, WorldPtr world, int index, std::string identity)
      : owner_(owner), world_(std::move(world)), index_(index), identity_(std::move(identity)) {}

  const std::string& identity() const {
    return index_ >= 0 ? world_->nodes[index_].identity : identity_;
  }
  bool isSystemWide() const { return index_ < 0 && identity_ == kSystemWideIdentity; }

  // The current version of the desktop and this element's node in it (-1 when gone). While the
  // version the handle was made from is still current it is used directly: no lock, no copy.
  // `holder` keeps a newer version alive when the handle's own one is outdated.
  const WorldPtr& resolve(WorldPtr& holder, int& index) const {
    if (world_->generation == owner_.desktop().generation()) {
      index = index_;
      return world_;
    }
    holder = owner_.desktop().world();
    index = holder->indexOf(identity());
    return holder;
  }

  AXError copyAttributeValue(std::string_view attribute, Value& out) const override {
    owner_.countRead();
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (isSystemWide()) return lookupSystemWide(owner_, world, attribute, out);
    if (index < 0) return ax::kAXErrorInvalidUIElement;
    if (AXError e = wait(world->nodes[index])) return e;
    return lookup(owner_, world, index, attribute, out);
  }

  // One round trip for the whole batch: one read counted, one answer delay, then every attribute
  // from the same version of the desktop.
  AXError copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                      bool stopOnError,
                                      std::vector<ax::AttributeAnswer>& out) const override {
    owner_.countRead();
    out.assign(attributes.size(), {});
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    AXError batchError = ax::kAXErrorSuccess;
    if (!isSystemWide()) {
      if (index < 0)
        batchError = ax::kAXErrorInvalidUIElement;
      else
        batchError = wait(world->nodes[index]);
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      auto& answer = out[i];
      if (batchError != ax::kAXErrorSuccess)
        answer.error = batchError;
      else if (isSystemWide())
        answer.error = lookupSystemWide(owner_, world, attributes[i], answer.value);
      else
        answer.error = lookup(owner_, world, index, attributes[i], answer.value);
      if (stopOnError && answer.error != ax::kAXErrorSuccess) {
        const AXError error = answer.error;
        out.clear();
        return error;
      }
    }
    return ax::kAXErrorSuccess;
  }

  AXError copyAttributeNames(std::vector<std::string>& out) const override {
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (isSystemWide()) {
      out = {"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
      for (const auto& [name, _] : world->systemWide.attributes)
        out.push_back(name);
    } else {
      if (index < 0) return ax::kAXErrorInvalidUIElement;
      const Node& node = world->nodes[index];
      out = {"AXChildren"};
      if (node.parent >= 0) out.push_back("AXParent");
      if (node.isApplication) out.insert(out.end(), {"AXRole", "AXWindows"});
      for (const auto& [name, _] : node.attributes)
        out.push_back(name);
      for (std::string_view name : {"AXNumberOfCharacters", "AXStartTextMarker", "AXEndTextMarker",
                                    "AXSelectedTextMarkerRange"}) {
        Value v;
        if (!isUnsupported(node, name) &&
            computedTextAttribute(owner_, world, index, name, v) == ax::kAXErrorSuccess)
          out.emplace_back(name);
      }
      std::erase_if(out, [&](const std::string& name) { return isUnsupported(node, name); });
      std::lock_guard lock(world->overlayMutex);
      if (auto it = world->overlay.find(index); it != world->overlay.end()) {
        for (const auto& [name, _] : it->second)
          out.push_back(name);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return ax::kAXErrorSuccess;
  }

  AXError copyParameterizedAttributeValue(std::string_view attribute, const Value& parameter,
                                          Value& out) const override {
    owner_.countRead();
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (index < 0)
      return isSystemWide() ? ax::kAXErrorIllegalArgument : ax::kAXErrorInvalidUIElement;
    const Node& node = world->nodes[index];
    if (AXError e = wait(node)) return e;
    if (isUnsupported(node, attribute)) return ax::kAXErrorParameterizedAttributeUnsupported;
    for (const auto& [name, stored] : node.parameterized) {
      if (name == attribute) return materialize(owner_, world, stored, out);
    }
    if (std::find(std::begin(kTextReads), std::end(kTextReads), attribute) == std::end(kTextReads))
      return ax::kAXErrorParameterizedAttributeUnsupported;
    return textRead(world, index, attribute, parameter, out);
  }

  AXError copyParameterizedAttributeNames(std::vector<std::string>& out) const override {
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (isSystemWide()) return ax::kAXErrorSuccess;
    if (index < 0) return ax::kAXErrorInvalidUIElement;
    const Node& node = world->nodes[index];
    for (const auto& [name, _] : node.parameterized)
      out.push_back(name);
    std::string text;
    if (textContent(owner_, world, index, text) == ax::kAXErrorSuccess)
      out.insert(out.end(), std::begin(kTextReads), std::end(kTextReads));
    std::erase_if(out, [&](const std::string& name) { return isUnsupported(node, name); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return ax::kAXErrorSuccess;
  }

  AXError setAttributeValue(std::string_view attribute, const Value& value) const override {
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (index < 0)
      return isSystemWide() ? ax::kAXErrorIllegalArgument : ax::kAXErrorInvalidUIElement;
    const Node& node = world->nodes[index];
    if (AXError e = wait(node)) return e;
    for (const auto& [name, code] : node.setErrors) {
      if (name == attribute) return code;
    }
    {
      std::lock_guard lock(world->overlayMutex);
      auto& entries = world->overlay[index];
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.first == attribute; });
      if (it != entries.end()) {
        it->second = value;
      } else {
        entries.emplace_back(std::string(attribute), value);
      }
      world->hasOverlay[index].store(true, std::memory_order_release);
    }
    if (!world->writeLogPath.empty()) {
      nlohmann::json line{{"element", node.identity},
                          {"attribute", std::string(attribute)},
                          {"value", valueToJson(value)}};
      int fd = ::open(world->writeLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        writeAll(fd, line.dump() + "\n");
        ::close(fd);
      }
    }
    owner_.attributeWritten(world, index, attribute);
    return ax::kAXErrorSuccess;
  }

  AXError getPid(pid_t& out) const override {
    WorldPtr holder;
    int index = -1;
    const WorldPtr& world = resolve(holder, index);
    if (index < 0) {
      if (isSystemWide()) return ax::kAXErrorIllegalArgument;
      // An application element keeps its process id even when the process is gone.
      const std::string& id = identity();
      pid_t pid = 0;
      if (id.rfind("app:", 0) == 0) {
        auto [ptr, ec] = std::from_chars(id.data() + 4, id.data() + id.size(), pid);
        if (ec == std::errc() && ptr == id.data() + id.size()) {
          out = pid;
          return ax::kAXErrorSuccess;
        }
      }
      return ax::kAXErrorInvalidUIElement;
    }
    out = world->nodes[index].pid;
    return ax::kAXErrorSuccess;
  }

  AXError setMessagingTimeout(float seconds) const override {
    if (isSystemWide()) {
      owner_.setDefaultTimeout(seconds);
    } else {
      timeout_ = seconds;
    }
    return ax::kAXErrorSuccess;
  }

  bool equals(const ax::ElementRef& other) const override {
    const auto* o = dynamic_cast<const SimElementRef*>(&other);
    return o && &o->owner_ == &owner_ && o->identity() == identity();
  }

  std::size_t hash() const override { return std::hash<std::string>()(identity()); }

 private:
  // The parameterized reads computed from the node's text (offsets in UTF-16 code units; a
  // marker is its offset in decimal).
  AXError textRead(const WorldPtr& world, int index, std::string_view attribute,
                   const Value& parameter, Value& out) const {
    if (attribute == "AXTextMarkerRangeForUnorderedTextMarkers") {
      const auto* list = parameter.as<ax::List>();
      if (!list || list->size() != 2) return ax::kAXErrorIllegalArgument;
      const auto* a = (*list)[0].as<ax::TextMarker>();
      const auto* b = (*list)[1].as<ax::TextMarker>();
      if (!a || !b || !markerOffset(*a) || !markerOffset(*b)) return ax::kAXErrorIllegalArgument;
      bool ordered = *markerOffset(*a) <= *markerOffset(*b);
      out = ax::TextMarkerRange{ordered ? *a : *b, ordered ? *b : *a};
      return ax::kAXErrorSuccess;
    }
    std::string text;
    if (AXError e = textContent(owner_, world, index, text)) return e;
    if (attribute == "AXStringForRange") {
      const auto* range = parameter.as<ax::Range>();
      if (!range) return ax::kAXErrorIllegalArgument;
      return substringUtf16(text, range->location, range->length, out);
    }
    const auto length = static_cast<std::int64_t>(utf16Length(text));
    if (attribute == "AXTextMarkerForIndex") {
      const auto* number = parameter.as<ax::Number>();
      if (!number || number->value < 0 || number->value > static_cast<double>(length) ||
          number->value != static_cast<double>(static_cast<std::int64_t>(number->value)))
        return ax::kAXErrorIllegalArgument;
      out = markerAt(static_cast<std::int64_t>(number->value));
      return ax::kAXErrorSuccess;
    }
    if (attribute == "AXIndexForTextMarker") {
      const auto* marker = parameter.as<ax::TextMarker>();
      auto offset = marker ? markerOffset(*marker) : std::nullopt;
      if (!offset || *offset > length) return ax::kAXErrorIllegalArgument;
      out = ax::Number{static_cast<double>(*offset)};
      return ax::kAXErrorSuccess;
    }
    const auto* range = parameter.as<ax::TextMarkerRange>();
    if (!range) return ax::kAXErrorIllegalArgument;
    auto start = markerOffset(range->start), end = markerOffset(range->end);
    if (!start || !end || *end < *start || *end > length) return ax::kAXErrorIllegalArgument;
    if (attribute == "AXLengthForTextMarkerRange") {
      out = ax::Number{static_cast<double>(*end - *start)};
      return ax::kAXErrorSuccess;
    }
    return substringUtf16(text, *start, *end - *start, out);
  }

  // Simulates a slow application: the read takes `delayMs`, or gives up at the timeout.
  AXError wait(const Node& node) const {
    if (node.delayMs <= 0) return ax::kAXErrorSuccess;
    float timeout = timeout_.load();
    if (timeout <= 0) timeout = owner_.defaultTimeout();
    if (timeout > 0 && node.delayMs > timeout * 1000) {
      std::this_thread::sleep_for(std::chrono::duration<float>(timeout));
      return ax::kAXErrorCannotComplete;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(node.delayMs));
    return ax::kAXErrorSuccess;
  }

  SimAccessibility& owner_;
  WorldPtr world_;
  int index_;
  std::string identity_;  // only for handles made without a node
  mutable std::atomic<float> timeout_{0};
};

Element makeElement(SimAccessibility& owner, const WorldPtr& world, int index) {
  return Element(std::make_shared<SimElementRef>(owner, world, index, std::string()));
}

bool notificationCovers(std::string_view notification, std::string_view attribute) {
  return (notification == ax::kAXValueChangedNotification && attribute == "AXValue") ||
         (notification == ax::kAXSelectedTextChangedNotification &&
          (attribute == "AXSelectedTextRange" || attribute == "AXSelectedText"));
}

}  // namespace

class SimObserver final : public ax::Observer {
 public:
  SimObserver(SimAccessibility& owner, pid_t pid, ax::ObserverCallback callback)
      : owner_(owner), pid_(pid), callback_(std::move(callback)) {}
  ~SimObserver() override { owner_.removeObserver(this); }

  AXError addNotification(const Element& element, std::string_view notification) override {
    if (notification != ax::kAXValueChangedNotification &&
        notification != ax::kAXSelectedTextChangedNotification &&
        notification != ax::kAXFocusedUIElementChangedNotification)
      return ax::kAXErrorNotificationUnsupported;
    const auto* ref = dynamic_cast<const SimElementRef*>(element.ref());
    if (!ref) return ax::kAXErrorIllegalArgument;
    pid_t pid = 0;
    if (ax::getPid(element, pid) != ax::kAXErrorSuccess || pid != pid_)
      return ax::kAXErrorIllegalArgument;
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
      if (r.identity == ref->identity() && r.notification == notification)
        return ax::kAXErrorNotificationAlreadyRegistered;
    }
    registrations_.push_back({ref->identity(), std::string(notification)});
    return ax::kAXErrorSuccess;
  }

  AXError removeNotification(const Element& element, std::string_view notification) override {
    const auto* ref = dynamic_cast<const SimElementRef*>(element.ref());
    if (!ref) return ax::kAXErrorIllegalArgument;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      return r.identity == ref->identity() && r.notification == notification;
    });
    if (it == registrations_.end()) return ax::kAXErrorNotificationNotRegistered;
    registrations_.erase(it);
    return ax::kAXErrorSuccess;
  }

  void attach(std::function<void(std::function<void()>)> post) override {
    std::lock_guard lock(mutex_);
    post_ = std::move(post);
  }

  // Compares the watched attributes of both versions and delivers one notification per change.
  void check(const WorldPtr& before, const WorldPtr& after) {
    std::vector<std::pair<int, std::string>> fired;
    {
      std::lock_guard lock(mutex_);
      if (!post_) return;
      for (const auto& r : registrations_) {
        int root = after->indexOf(r.identity);
        if (root < 0) continue;
        if (r.notification == ax::kAXFocusedUIElementChangedNotification) {
          checkFocus(before, after, fired);
          continue;
        }
        std::vector<int> stack{root};
        while (!stack.empty()) {
          int index = stack.back();
          stack.pop_back();
          const Node& node = after->nodes[index];
          for (int child : node.children)
            stack.push_back(child);
          int old = before->indexOf(node.identity);
          if (old < 0) continue;
          for (std::string_view attr : {"AXValue", "AXSelectedTextRange", "AXSelectedText"}) {
            if (!notificationCovers(r.notification, attr)) continue;
            Value a, b;
            AXError ea = lookup(owner_, before, old, attr, a);
            AXError eb = lookup(owner_, after, index, attr, b);
            if (ea != eb || !(a == b)) {
              fired.emplace_back(index, r.notification);
              break;
            }
          }
        }
      }
    }
    deliver(after, fired);
  }

  void written(const WorldPtr& world, int index, std::string_view attribute) {
    std::vector<std::pair<int, std::string>> fired;
    {
      std::lock_guard lock(mutex_);
      if (!post_) return;
      for (const auto& r : registrations_) {
        if (!notificationCovers(r.notification, attribute)) continue;
        // The registration covers the written node when it is the node or one of its ancestors.
        for (int i = index; i >= 0; i = world->nodes[i].parent) {
          if (world->nodes[i].identity == r.identity) {
            fired.emplace_back(index, r.notification);
            break;
          }
        }
      }
    }
    deliver(world, fired);
  }

 private:
  struct Registration {
    std::string identity;
    std::string notification;
  };

  void checkFocus(const WorldPtr& before, const WorldPtr& after,
                  std::vector<std::pair<int, std::string>>& fired) {
    auto focusOf = [&](const WorldPtr& world) -> std::string {
      const App* app = world->appWithPid(pid_);
      if (!app) return {};
      Value v;
      if (lookup(owner_, world, app->node, "AXFocusedUIElement", v) != ax::kAXErrorSuccess)
        return {};
      const auto* e = v.as<Element>();
      if (!e || !*e) return {};
      return static_cast<const SimElementRef*>(e->ref())->identity();
    };
    std::string was = focusOf(before), now = focusOf(after);
    if (was == now) return;
    int index = after->indexOf(now);
    if (index < 0 && after->appWithPid(pid_)) index = after->appWithPid(pid_)->node;
    if (index >= 0)
      fired.emplace_back(index, std::string(ax::kAXFocusedUIElementChangedNotification));
  }

  void deliver(const WorldPtr& world, const std::vector<std::pair<int, std::string>>& fired) {
    if (fired.empty()) return;
    std::function<void(std::function<void()>)> post;
    {
      std::lock_guard lock(mutex_);
      post = post_;
    }
    if (!post) return;
    for (const auto& [index, notification] : fired) {
      Element element = makeElement(owner_, world, index);
      post([callback = callback_, element, name = notification] { callback(element, name); });
    }
  }

  SimAccessibility& owner_;
  pid_t pid_;
  ax::ObserverCallback callback_;
  std::mutex mutex_;
  std::vector<Registration> registrations_;
  std::function<void(std::function<void()>)> post_;
};

bool SimAccessibility::isProcessTrusted() {
  return desktop_.world()->trusted;
}

Element SimAccessibility::createApplication(pid_t pid) {
  auto world = desktop_.world();
  const App* app = world->appWithPid(pid);
  if (app) return makeElement(*this, world, app->node);
  return Element(std::make_shared<SimElementRef>(*this, world, -1, "app:" + std::to_string(pid)));
}

Element SimAccessibility::elementWithIdentity(std::string_view identity) {
  auto world = desktop_.world();
  int index = world->indexOf(identity);
  if (index >= 0) return makeElement(*this, world, index);
  return Element(std::make_shared<SimElementRef>(*this, world, -1, std::string(identity)));
}

Element SimAccessibility::createSystemWide() {
  return Element(std::make_shared<SimElementRef>(*this, desktop_.world(), -1,
                                                 std::string(kSystemWideIdentity)));
}

AXError SimAccessibility::createObserver(pid_t pid, ax::ObserverCallback callback,
                                         std::unique_ptr<ax::Observer>& out) {
  if (!callback || pid <= 0) return ax::kAXErrorIllegalArgument;
  auto observer = std::make_unique<SimObserver>(*this, pid, std::move(callback));
  {
    std::lock_guard lock(observersMutex_);
    observers_.push_back(observer.get());
  }
  out = std::move(observer);
  return ax::kAXErrorSuccess;
}

void SimAccessibility::removeObserver(SimObserver* observer) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void SimAccessibility::worldChanged(const WorldPtr& before, const WorldPtr& after) {
  std::lock_guard lock(observersMutex_);
  for (auto* observer : observers_)
    observer->check(before, after);
}

void SimAccessibility::attributeWritten(const WorldPtr& world, int index,
                                        std::string_view attribute) {
  std::lock_guard lock(observersMutex_);
  for (auto* observer : observers_)
    observer->written(world, index, attribute);
}

}  // namespace orvix::sim
