// Prints an application's accessibility tree as the access model reads it, as JSON:
//
//   orvix_accessibility_dump <pid> [max-depth]
//   orvix_accessibility_dump --watch <pid> <seconds> [--field]
//   orvix_accessibility_dump --focused [pid]
//   orvix_accessibility_dump --text <pid> [location length]...
//   orvix_accessibility_dump --select <pid> <location> <length>
//   orvix_accessibility_dump --markers <pid>
//
// --watch prints "watching", then one line per notification of the application for `seconds`:
// the notification's name, the element's role and its value. With --field the text
// notifications are registered on the focused element only (as a text watch does), focus changes
// on the application.
// --focused prints the focused element (of the desktop without a pid, else of the application)
// with its text attributes, and the D-Bus calls the lookup took ("calls").
// --text adds the string for each UTF-16 range given; --select sets the focused element's
// selected range first ("set": the error code) and then reads it as --text does.
// --markers reads the web area of the application: its attribute names, the text of its whole
// marker range, of its selected marker range, and whether reordering markers works.
//
// Each node holds the attributes below that answered (read in one batched call per node) and its
// children. The tests compare it with what the desktop's own accessibility tools report.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "linux/atspi_call_count.h"
#include "orvix/platform/accessibility.h"
#include "orvix/platform/platform.h"

namespace {

using nlohmann::json;
using namespace orvix;

const std::vector<std::string_view> kAttributes = {"AXRole",
                                                   "AXSubrole",
                                                   "AXTitle",
                                                   "AXDescription",
                                                   "AXHelp",
                                                   "AXValue",
                                                   "AXURL",
                                                   "AXDOMIdentifier",
                                                   "AXDOMClassList",
                                                   "AXFocused",
                                                   "AXEnabled",
                                                   "AXSize",
                                                   "AXNumberOfCharacters",
                                                   "AXChildren"};

json toJson(const ax::Value& value) {
  if (auto s = value.as<std::string>()) return *s;
  if (auto n = value.as<ax::Number>()) return n->value;
  if (auto b = value.as<bool>()) return *b;
  if (auto u = value.as<ax::Url>()) return {{"url", u->text}};
  if (auto s = value.as<ax::Size>()) return {{"width", s->width}, {"height", s->height}};
  if (auto p = value.as<ax::Point>()) return {{"x", p->x}, {"y", p->y}};
  if (auto list = value.as<ax::List>()) {
    json out = json::array();
    for (const auto& item : *list) {
      if (!item.is<ax::Element>()) out.push_back(toJson(item));
    }
    return out;
  }
  return nullptr;
}

json dump(const ax::Element& element, int depth, int maxDepth) {
  std::vector<ax::AttributeAnswer> answers;
  json node = json::object();
  const ax::AXError error = ax::copyMultipleAttributeValues(element, kAttributes, false, answers);
  if (error != ax::kAXErrorSuccess) {
    node["error"] = error;
    return node;
  }
  std::vector<ax::Element> children;
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    if (answers[i].error != ax::kAXErrorSuccess) continue;
    if (kAttributes[i] == "AXChildren") {
      if (auto list = answers[i].value.as<ax::List>()) {
        for (const auto& item : *list) {
          if (auto child = item.as<ax::Element>()) children.push_back(*child);
        }
      }
      continue;
    }
    node[std::string(kAttributes[i])] = toJson(answers[i].value);
  }
  if (depth < maxDepth && !children.empty()) {
    json list = json::array();
    for (const auto& child : children)
      list.push_back(dump(child, depth + 1, maxDepth));
    node["children"] = std::move(list);
  }
  return node;
}

// One attribute as JSON: the value, or {"error": code}.
json read(const ax::Element& element, std::string_view attribute) {
  ax::Value value;
  const ax::AXError error = ax::copyAttributeValue(element, attribute, value);
  if (error != ax::kAXErrorSuccess) return {{"error", error}};
  if (auto range = value.as<ax::Range>()) return json::array({range->location, range->length});
  if (value.is<ax::Element>()) return "element";
  return toJson(value);
}

// The text attributes of a field (or any element).
json describeField(const ax::Element& element) {
  json out = json::object();
  for (const auto* name :
       {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXDOMIdentifier", "AXValue",
        "AXNumberOfCharacters", "AXSelectedText", "AXSelectedTextRange",
        "AXInsertionPointLineNumber", "AXPlaceholderValue", "AXFocused"})
    out[name] = read(element, name);
  return out;
}

// The focused element of the application (or of the desktop when pid is 0).
ax::Element focusedOf(ax::Accessibility& accessibility, pid_t pid, ax::AXError& error) {
  const ax::Element from =
      pid ? accessibility.createApplication(pid) : accessibility.createSystemWide();
  ax::Value value;
  error = ax::copyAttributeValue(from, "AXFocusedUIElement", value);
  if (auto element = value.as<ax::Element>()) return *element;
  if (error == ax::kAXErrorSuccess) error = ax::kAXErrorNoValue;
  return {};
}

int focused(ax::Accessibility& accessibility, pid_t pid) {
  const std::uint64_t before = linuxbackend::atspiCallCount();
  ax::AXError error = ax::kAXErrorSuccess;
  const ax::Element element = focusedOf(accessibility, pid, error);
  const std::uint64_t calls = linuxbackend::atspiCallCount() - before;
  json out = element ? describeField(element) : json{{"error", error}};
  out["calls"] = calls;
  pid_t owner = 0;
  if (element && ax::getPid(element, owner) == ax::kAXErrorSuccess) out["pid"] = owner;
  std::cout << out.dump() << "\n";
  return 0;
}

// Strings for the ranges in args (pairs of numbers), keyed "location,length".
json stringsForRanges(const ax::Element& element, char** args, int count) {
  json out = json::object();
  for (int i = 0; i + 1 < count; i += 2) {
    const ax::Range range{std::atoll(args[i]), std::atoll(args[i + 1])};
    ax::Value value;
    const ax::AXError error =
        ax::copyParameterizedAttributeValue(element, "AXStringForRange", range, value);
    const std::string key = std::string(args[i]) + "," + args[i + 1];
    if (error != ax::kAXErrorSuccess) {
      out[key] = {{"error", error}};
    } else if (auto text = value.as<std::string>()) {
      // Generalised UTF-8 (a cut pair's half) is not JSON text: bytes as numbers.
      json bytes = json::array();
      for (unsigned char c : *text)
        bytes.push_back(c);
      out[key] = {{"bytes", bytes}};
    }
  }
  return out;
}

int text(ax::Accessibility& accessibility, pid_t pid, char** args, int count,
         const ax::Range* select) {
  ax::AXError error = ax::kAXErrorSuccess;
  const ax::Element element = focusedOf(accessibility, pid, error);
  if (!element) {
    std::cout << json{{"error", error}}.dump() << "\n";
    return 0;
  }
  json out = json::object();
  if (select) out["set"] = ax::setAttributeValue(element, "AXSelectedTextRange", *select);
  out["field"] = describeField(element);
  out["ranges"] = stringsForRanges(element, args, count);
  std::cout << out.dump() << "\n";
  return 0;
}

// The first web area under the element, depth first.
ax::Element findWebArea(const ax::Element& element, int depth) {
  ax::Value role;
  if (ax::copyAttributeValue(element, "AXRole", role) == ax::kAXErrorSuccess &&
      role == ax::Value("AXWebArea"))
    return element;
  if (depth > 40) return {};
  ax::Value children;
  if (ax::copyAttributeValue(element, "AXChildren", children) != ax::kAXErrorSuccess) return {};
  if (auto list = children.as<ax::List>()) {
    for (const auto& child : *list) {
      if (auto e = child.as<ax::Element>()) {
        if (auto found = findWebArea(*e, depth + 1)) return found;
      }
    }
  }
  return {};
}

json markerRangeText(const ax::Element& webArea, const ax::Value& range) {
  ax::Value text;
  const ax::AXError error =
      ax::copyParameterizedAttributeValue(webArea, "AXStringForTextMarkerRange", range, text);
  if (error != ax::kAXErrorSuccess) return {{"error", error}};
  return toJson(text);
}

int markers(ax::Accessibility& accessibility, pid_t pid) {
  const ax::Element app = accessibility.createApplication(pid);
  const ax::Element webArea = [&] {
    ax::ReadPass pass(accessibility);
    return findWebArea(app, 0);
  }();
  if (!webArea) {
    std::cout << json{{"error", "no web area"}}.dump() << "\n";
    return 0;
  }
  json out = json::object();
  std::vector<std::string> names;
  ax::copyAttributeNames(webArea, names);
  out["attributes"] = names;
  ax::copyParameterizedAttributeNames(webArea, names);
  out["parameterized"] = names;
  ax::Value start, end;
  ax::copyAttributeValue(webArea, "AXStartTextMarker", start);
  ax::copyAttributeValue(webArea, "AXEndTextMarker", end);
  if (start.is<ax::TextMarker>() && end.is<ax::TextMarker>()) {
    std::uint64_t before = linuxbackend::atspiCallCount();
    // Given in reverse: the range comes back in document order.
    ax::Value ordered;
    out["orderError"] = ax::copyParameterizedAttributeValue(
        webArea, "AXTextMarkerRangeForUnorderedTextMarkers", ax::List{end, start}, ordered);
    out["ordered"] = ordered == ax::Value(ax::TextMarkerRange{*start.as<ax::TextMarker>(),
                                                              *end.as<ax::TextMarker>()});
    out["whole"] = markerRangeText(webArea, ordered);
    out["wholeCalls"] = linuxbackend::atspiCallCount() - before;
  }
  ax::Value selected;
  const ax::AXError error = ax::copyAttributeValue(webArea, "AXSelectedTextMarkerRange", selected);
  out["selected"] =
      error == ax::kAXErrorSuccess ? markerRangeText(webArea, selected) : json{{"error", error}};
  // A marker that did not come from the backend.
  ax::Value bogus;
  out["bogusError"] = ax::copyParameterizedAttributeValue(
      webArea, "AXStringForTextMarkerRange",
      ax::TextMarkerRange{ax::TextMarker{"nonsense"}, ax::TextMarker{"\xff"}}, bogus);
  std::cout << out.dump() << "\n";
  return 0;
}

int watch(ax::Accessibility& accessibility, pid_t pid, int seconds, bool field) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::unique_ptr<ax::Observer> observer;
  const ax::AXError created = accessibility.createObserver(
      pid,
      [](const ax::Element& element, const std::string& name) {
        ax::Value role, value;
        ax::copyAttributeValue(element, "AXRole", role);
        ax::copyAttributeValue(element, "AXValue", value);
        std::cout << json::array({name, toJson(role), toJson(value)}).dump() << std::endl;
      },
      observer);
  if (created != ax::kAXErrorSuccess) {
    std::cerr << "createObserver: " << created << "\n";
    return 1;
  }
  const ax::Element app = accessibility.createApplication(pid);
  ax::Element target = app;
  if (field) {
    ax::AXError error = ax::kAXErrorSuccess;
    target = focusedOf(accessibility, pid, error);
    if (!target) {
      std::cerr << "no focused element: " << error << "\n";
      return 1;
    }
  }
  for (auto name : {ax::kAXValueChangedNotification, ax::kAXSelectedTextChangedNotification,
                    ax::kAXFocusedUIElementChangedNotification}) {
    const ax::Element& on = name == ax::kAXFocusedUIElementChangedNotification ? app : target;
    if (ax::AXError error = observer->addNotification(on, name)) {
      std::cerr << "addNotification: " << error << "\n";
      return 1;
    }
  }
  observer->attach([&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
    wake.notify_one();
  });
  std::cout << "watching" << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::unique_lock lock(mutex);
  while (std::chrono::steady_clock::now() < end) {
    wake.wait_until(lock, end, [&] { return !tasks.empty(); });
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  lock.unlock();
  observer->attach({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvix_accessibility_dump <pid> [max-depth]\n";
    return 2;
  }
  auto& accessibility = platform::accessibility();
  if (!accessibility.isProcessTrusted()) {
    std::cerr << "not trusted\n";
    return 1;
  }
  const std::string_view command = argv[1];
  const pid_t given = argc > 2 ? static_cast<pid_t>(std::atoi(argv[2])) : 0;
  if (command == "--watch") {
    if (argc < 4) return 2;
    const bool field = argc > 4 && std::string_view(argv[4]) == "--field";
    return watch(accessibility, given, std::atoi(argv[3]), field);
  }
  if (command == "--focused") return focused(accessibility, given);
  if (command == "--text") {
    if (argc < 3) return 2;
    return text(accessibility, given, argv + 3, argc - 3, nullptr);
  }
  if (command == "--select") {
    if (argc < 5) return 2;
    const ax::Range range{std::atoll(argv[3]), std::atoll(argv[4])};
    return text(accessibility, given, nullptr, 0, &range);
  }
  if (command == "--markers") {
    if (argc < 3) return 2;
    return markers(accessibility, given);
  }
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
  const int maxDepth = argc > 2 ? std::atoi(argv[2]) : 60;
  const ax::Element app = accessibility.createApplication(pid);
  json out = dump(app, 0, maxDepth);
  for (const auto* name : {"AXWindows", "AXFocusedWindow", "AXMainWindow"}) {
    ax::Value value;
    const ax::AXError error = ax::copyAttributeValue(app, name, value);
    if (error != ax::kAXErrorSuccess) {
      out[name] = error;
    } else if (auto list = value.as<ax::List>()) {
      out[name] = list->size();
    } else if (auto window = value.as<ax::Element>()) {
      ax::Value title;
      ax::copyAttributeValue(*window, "AXTitle", title);
      out[name] = toJson(title);
    }
  }
  pid_t reported = 0;
  ax::getPid(app, reported);
  out["pid"] = reported;
  std::cout << out.dump() << "\n";
  return 0;
}
