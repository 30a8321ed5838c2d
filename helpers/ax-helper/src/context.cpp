// Reading the focused field: the "context", "context-clip" and "caret" commands.
//
// Secure (password) fields are never read: neither their value, selection, label nor caret text,
// and the subtree walk skips them wherever they are.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "context_text.h"
#include "handlers.h"
#include "orvix/common/text.h"

namespace orvix::axhelper {

namespace {

constexpr std::string_view kSecureTextField = "AXSecureTextField";
constexpr std::string_view kSecureRole = "secure";

// Every section empty: what a context reading gives when there is nothing to read.
std::string emptyContextPayload() {
  std::string out = "\n\n";
  for (std::string_view marker : {SEL, SURROUND, WIN, PURPOSE, PAGEURL, FIELD, CARET})
    out.append(marker);
  return out;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

// Text from a ranged read made valid: an orphaned half of a surrogate pair at either end is
// dropped, any other one becomes U+FFFD.
std::string cleanRangeText(std::string_view text) {
  const std::u16string units = fromWtf8(text);
  return utf16Slice(units, 0, static_cast<std::int64_t>(units.size()));
}

std::int64_t characters(std::string_view text) {
  return static_cast<std::int64_t>(graphemeCount(text));
}

// The focused element: the system-wide one first, then the application's own. `appError` is the
// error of the application's read when that read was needed and failed, else 0.
std::optional<Element> focusedUIElement(const Services& services, const Element& application,
                                        ax::AXError& appError) {
  appError = ax::kAXErrorSuccess;
  if (auto element = axElement(services.accessibility.createSystemWide(), "AXFocusedUIElement"))
    return element;
  ax::Value value;
  appError = ax::copyAttributeValue(application, "AXFocusedUIElement", value);
  return axAsElement(value);
}

// Appends `value` to the gathered text (a line feed first unless it is empty), keeping its
// character count. Values are joined by line feeds, which always end a character, so counts add
// up; only a value ending in a carriage return merges with the line feed into one character.
void appendLine(std::string& text, std::int64_t& textChars, std::string_view value) {
  if (!text.empty()) {
    if (text.back() != '\r') ++textChars;
    text.push_back('\n');
  }
  text.append(value);
  textChars += characters(value);
}

void collectText(const Element& element, std::int64_t depth, std::int64_t& nodes, std::string& text,
                 std::int64_t& textChars) {
  if (depth > MAX_TRAVERSAL_DEPTH || nodes >= MAX_TRAVERSAL_NODES || textChars >= WINDOW_TEXT_MAX)
    return;
  ++nodes;
  if (axString(element, "AXSubrole") == kSecureTextField) return;
  if (auto value = axString(element, "AXValue"); value && !value->empty()) {
    appendLine(text, textChars, *value);
    if (textChars >= WINDOW_TEXT_MAX) return;
  }
  for (const Element& child : axChildren(element)) {
    if (nodes >= MAX_TRAVERSAL_NODES || textChars >= WINDOW_TEXT_MAX) break;
    collectText(child, depth + 1, nodes, text, textChars);
  }
}

// The fields a context reading fills, in payload order.
struct Context {
  std::string name, bundleId, title;
  std::string selected, surrounding, windowText, role, pageUrl, field, caret;
};

std::string payloadOf(const Context& c) {
  std::string out;
  out.reserve(c.name.size() + c.bundleId.size() + c.title.size() + c.selected.size() +
              c.surrounding.size() + c.windowText.size() + c.role.size() + c.pageUrl.size() +
              c.field.size() + c.caret.size() + 160);
  out += c.name;
  out += '\n';
  out += c.bundleId;
  out += '\n';
  out += c.title;
  for (auto [marker, text] : {std::pair{SEL, &c.selected},
                              {SURROUND, &c.surrounding},
                              {WIN, &c.windowText},
                              {PURPOSE, &c.role},
                              {PAGEURL, &c.pageUrl},
                              {FIELD, &c.field},
                              {CARET, &c.caret}}) {
    out += marker;
    out += *text;
  }
  return out;
}

bool clipboardEligible(std::string_view role, std::string_view subrole) {
  return role == "AXTextArea" || role == "AXTextField" || role == "AXComboBox" ||
         subrole == "AXContentList";
}

}  // namespace

std::string fieldSection(const Element& element, std::string_view role, std::string_view subrole) {
  const std::string_view kind = fieldKind(role, subrole);
  std::string label;
  if (kind != "single") {
    for (std::string_view attribute : {"AXDescription", "AXTitle", "AXPlaceholderValue"}) {
      if (auto text = axString(element, attribute)) {
        label = fieldLabel(*text);
        if (!label.empty()) break;
      }
    }
  }
  return fieldSection(kind, label);
}

std::string caretSection(const Element& focused) {
  const auto range = axSelectedRange(focused);
  if (!range || range->location < 0) return {};
  const std::int64_t location = range->location;
  const std::int64_t end = saturatingAdd(location, std::max<std::int64_t>(range->length, 0));
  const auto total = axInteger(focused, "AXNumberOfCharacters");
  if (total && *total < location) return {};
  const std::int64_t afterLength =
      total ? std::clamp<std::int64_t>(*total - end, 0, TEXT_AFTER_CARET_READ) : 0;
  const std::int64_t start = std::max<std::int64_t>(location - TEXT_BEFORE_CARET_READ, 0);
  const auto before = axStringForRange(focused, start, location - start);
  const auto after = axStringForRange(focused, end, afterLength);
  if (before && after) {
    std::string ends;
    if (range->length >= 1) {
      const std::int64_t n = std::min<std::int64_t>(range->length, 2);
      ends = cleanRangeText(axStringForRange(focused, location, n).value_or(""));
      ends +=
          cleanRangeText(axStringForRange(focused, std::max(end - 2, location), n).value_or(""));
    }
    return caretSection(cleanRangeText(*before), cleanRangeText(*after),
                        location > TEXT_BEFORE_CARET_READ, ends);
  }
  // The ranged reads failed: cut the section from the whole value, when it is not too long.
  if (total && *total <= CARET_VALUE_FALLBACK_MAX) {
    if (auto value = axString(focused, "AXValue"))
      return caretSectionFromValue(*value, location, range->length);
  }
  return {};
}

std::string collectText(const Element& element) {
  std::string text;
  std::int64_t nodes = 0, textChars = 0;
  collectText(element, 0, nodes, text, textChars);
  return text;
}

std::string clipboardSelectedText(const Services& services) {
  pb::Pasteboard& pasteboard = services.pasteboard;
  // Everything the user had copied, to be put back afterwards: every item with all its types.
  const std::vector<pb::PasteboardItem> saved = pasteboard.items();
  const std::int64_t count = pasteboard.changeCount();

  auto source =
      services.eventPosting.createSource(events::EventSourceStateID::CombinedSessionState);
  if (!source) return {};
  auto down = services.eventPosting.createKeyboardEvent(source.get(), events::kVK_ANSI_C, true);
  auto up = services.eventPosting.createKeyboardEvent(source.get(), events::kVK_ANSI_C, false);
  for (auto* event : {&down, &up}) {
    if (!*event) continue;
    (*event)->flags = events::kCGEventFlagMaskCommand;
    services.eventPosting.post(events::EventTapLocation::HIDEventTap, **event);
  }

  bool changed = false;
  for (int attempt = 0; attempt < 15 && !changed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    changed = pasteboard.changeCount() != count;
  }
  // Nothing copied: the pasteboard is left as it is. Writing it back would only take it over
  // from its owner, and on X11 tie the user's clipboard to this process's life.
  if (!changed) return {};
  std::string copied = pasteboard.stringForType(pb::kPasteboardTypeString).value_or("");
  pasteboard.clearContents();
  if (!saved.empty()) pasteboard.writeItems(saved);
  return copied;
}

ContextReading readContext(const Services& services, bool allowClipboard) {
  const auto front = services.workspace.frontmostApplication();
  if (!front) {
    return {emptyContextPayload(), services.axDebug ? "no frontmost application" : ""};
  }
  Context c;
  c.name = front->localizedName.value_or("");
  c.bundleId = front->bundleId.value_or("");
  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);

  ax::Value windowValue;
  const ax::AXError focusedWindowErr =
      ax::copyAttributeValue(application, "AXFocusedWindow", windowValue);
  std::optional<Element> window = axAsElement(windowValue);
  if (!window) window = axElement(application, "AXMainWindow");
  if (window) c.title = axString(*window, "AXTitle").value_or("");

  ax::AXError focusedElemErr = ax::kAXErrorSuccess;
  const std::optional<Element> focused = focusedUIElement(services, application, focusedElemErr);
  bool secure = false;
  std::string subrole;
  if (focused) {
    c.role = axString(*focused, "AXRole").value_or("");
    subrole = axString(*focused, "AXSubrole").value_or("");
    secure = subrole == kSecureTextField;
  }
  if (secure) {
    c.role = kSecureRole;
  } else if (focused) {
    c.field = fieldSection(*focused, c.role, subrole);
    c.selected = bounded(axString(*focused, "AXSelectedText").value_or(""), TEXT_MAX);

    const auto value = axString(*focused, "AXValue");
    if (const auto range = axSelectedRange(*focused); value && range) {
      const std::u16string units = toUtf16(*value);
      c.surrounding = surroundingText(units, range->location, range->length);
      c.caret = caretSectionFromValue(units, range->location, range->length);
    }
    std::string text;
    if (value && !value->empty()) {
      text = *value;
    } else {
      text = collectText(*focused);
      if (text.empty() && window) text = collectText(*window);
    }
    c.windowText = bounded(text, WINDOW_TEXT_MAX);

    if (allowClipboard && clipboardEligible(c.role, subrole) && c.selected.empty())
      c.selected = bounded(clipboardSelectedText(services), TEXT_MAX);
  }

  if (!secure && window && characters(c.windowText) < WEB_AREA_FLAT_TEXT_FLOOR) {
    std::int64_t counter = 0;
    if (auto webArea = findWebArea(*window, 0, counter)) {
      WebAreaTexts web = webAreaTexts(*webArea);
      if (characters(web.surrounding) > characters(c.windowText))
        c.windowText = bounded(web.surrounding, WINDOW_TEXT_MAX);
      if (c.selected.empty() && !web.selected.empty()) c.selected = bounded(web.selected, TEXT_MAX);
    }
  }

  if (!secure) {
    if (const std::optional<Element>& start = focused ? focused : window) {
      std::int64_t counter = 0;
      if (auto webArea = findWebArea(*start, 0, counter))
        c.pageUrl = bounded(pageAddress(*webArea), URL_MAX);
    }
  }

  std::string diagnostics;
  if (services.axDebug) {
    diagnostics = "app=" + c.name + " pid=" + std::to_string(front->pid) +
                  " trusted=" + (services.accessibility.isProcessTrusted() ? "true" : "false") +
                  " focusedWindowErr=" + std::to_string(focusedWindowErr) +
                  " focusedElemErr=" + std::to_string(focusedElemErr) + " role=" + c.role +
                  " titleLen=" + std::to_string(characters(c.title)) +
                  " winTextLen=" + std::to_string(characters(c.windowText)) +
                  " selLen=" + std::to_string(characters(c.selected)) +
                  " surrLen=" + std::to_string(characters(c.surrounding)) +
                  " caretLen=" + std::to_string(characters(c.caret));
  }
  return {payloadOf(c), std::move(diagnostics)};
}

std::string readCaret(const Services& services) {
  const auto front = services.workspace.frontmostApplication();
  if (!front) return "\n\n0\n0";
  std::string out = front->localizedName.value_or("") + '\n' + front->bundleId.value_or("") + '\n' +
                    std::to_string(front->pid);
  const Element application = services.accessibility.createApplication(front->pid);
  ax::AXError ignored;
  const auto focused = focusedUIElement(services, application, ignored);
  if (!focused) return out + "\n0";
  // An element of another process (a panel or overlay) is not the frontmost application's
  // field; an element whose process cannot be told is taken as its.
  pid_t owner = 0;
  if (ax::getPid(*focused, owner) == ax::kAXErrorSuccess && owner != front->pid) return out + "\n0";
  const std::string subrole = axString(*focused, "AXSubrole").value_or("");
  if (subrole == kSecureTextField) return out + "\n1";
  out += "\n0";
  out += FIELD;
  out += fieldSection(*focused, axString(*focused, "AXRole").value_or(""), subrole);
  out += CARET;
  out += caretSection(*focused);
  return out;
}

}  // namespace orvix::axhelper
