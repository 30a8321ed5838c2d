#include "linux/atspi_mapping.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace orvix::linuxbackend::atspi {

namespace {

struct AttributeSource {
  unsigned application;  // needs on the application object; 0: not offered there
  unsigned node;         // needs on any other object; 0: not offered there
};

// Every attribute the backend answers, and the facts it is made of.
const std::unordered_map<std::string_view, AttributeSource>& attributeSources() {
  static const std::unordered_map<std::string_view, AttributeSource> sources{
      {"AXRole", {kNeedRole, kNeedRole}},
      {"AXSubrole", {kNeedRole, kNeedRole | kNeedProperties}},
      {"AXRoleDescription", {0, kNeedRole}},
      {"AXTitle", {kNeedProperties, kNeedRole | kNeedProperties}},
      {"AXDescription", {0, kNeedRole | kNeedProperties}},
      {"AXHelp", {0, kNeedProperties}},
      {"AXValue", {0, kNeedRole | kNeedProperties}},
      {"AXChildren", {kNeedChildren, kNeedChildren}},
      {"AXParent", {0, kNeedParent}},
      {"AXWindows", {kNeedChildren, 0}},
      {"AXFocusedWindow", {kNeedChildren, 0}},
      {"AXMainWindow", {kNeedChildren, 0}},
      {"AXDOMClassList", {0, kNeedProperties}},
      {"AXDOMIdentifier", {0, kNeedProperties}},
      {"AXURL", {0, kNeedRole | kNeedDocument}},
      {"AXPosition", {0, kNeedExtents}},
      {"AXSize", {0, kNeedExtents}},
      {"AXFocused", {0, kNeedStates}},
      {"AXEnabled", {0, kNeedStates}},
      {"AXNumberOfCharacters", {0, kNeedText}},
      // Computed by the D-Bus side (isComputedAttribute); the role decides what is offered.
      {"AXFocusedUIElement", {kNeedRole, kNeedRole}},
      {"AXSelectedText", {0, kNeedRole}},
      {"AXSelectedTextRange", {0, kNeedRole}},
      {"AXInsertionPointLineNumber", {0, kNeedRole}},
      {"AXPlaceholderValue", {0, kNeedRole | kNeedProperties}},
      {"AXStartTextMarker", {0, kNeedRole}},
      {"AXEndTextMarker", {0, kNeedRole}},
      {"AXSelectedTextMarkerRange", {0, kNeedRole}},
  };
  return sources;
}

bool isTextRole(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_EDITBAR:
      return true;
    default:
      return false;
  }
}

bool isEditableTextRole(std::uint32_t role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT;
}

// Objects whose text the model reads as a text object: text roles, web sections (a content-
// editable region is a section) and web documents.
bool offersText(std::uint32_t role) {
  return isTextRole(role) || role == ATSPI_ROLE_SECTION || role == ATSPI_ROLE_DOCUMENT_WEB;
}

bool isValueRole(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_SLIDER:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_SCROLL_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return true;
    default:
      return false;
  }
}

bool isCheckableRole(std::uint32_t role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON ||
         role == ATSPI_ROLE_TOGGLE_BUTTON;
}

bool isEditableSection(const Facts& facts) {
  if (!facts.role || *facts.role != ATSPI_ROLE_SECTION) return false;
  if (facts.states) return hasState(*facts.states, ATSPI_STATE_EDITABLE);
  return facts.editable.value_or(false);
}

// Whether a section's editable state is still unknown (its states are needed to tell).
bool editableUnknown(const Facts& facts) {
  return !facts.states && !facts.editable;
}

const std::string* attribute(const Facts& facts, const std::string& key) {
  if (!facts.attributes) return nullptr;
  auto it = facts.attributes->find(key);
  return it == facts.attributes->end() ? nullptr : &it->second;
}

// Web content says where a name came from; native toolkits do not. A name taken from the
// element's contents (or a native widget's label) is its title, any other name (aria-label,
// a labelling element, the title attribute) describes it.
bool nameIsTitle(const Facts& facts) {
  const std::string* from = attribute(facts, "name-from");
  return !from || *from == "contents";
}

ax::AXError text(const std::optional<std::string>& value, ax::Value& out) {
  if (!value || value->empty()) return ax::kAXErrorNoValue;
  out = *value;
  return ax::kAXErrorSuccess;
}

}  // namespace

unsigned needsFor(std::string_view attribute, ObjectKind kind) {
  const auto& sources = attributeSources();
  auto it = sources.find(attribute);
  if (it == sources.end()) return 0;
  return kind == ObjectKind::kApplication ? it->second.application : it->second.node;
}

unsigned laterNeedsFor(std::string_view name, const Facts& facts) {
  if (!facts.role) return 0;
  // Only text objects can be multi-line.
  // An editable web section (a content-editable region) is a text area: its states tell.
  const bool section = *facts.role == ATSPI_ROLE_SECTION;
  if (name == "AXRole") {
    if (section) return editableUnknown(facts) ? unsigned{kNeedStates} : 0u;
    return (*facts.role == ATSPI_ROLE_ENTRY || *facts.role == ATSPI_ROLE_TEXT) && !facts.states
               ? unsigned{kNeedStates}
               : 0u;
  }
  if (name != "AXValue") return 0;
  if (section) {
    if (editableUnknown(facts)) return kNeedStates;
    return isEditableSection(facts) && !facts.text ? unsigned{kNeedText} : 0u;
  }
  if (isValueRole(*facts.role)) return facts.currentValue ? 0u : unsigned{kNeedValue};
  if (isCheckableRole(*facts.role)) return facts.states ? 0u : unsigned{kNeedStates};
  if (!isTextRole(*facts.role) || facts.text) return 0;
  // Web text whose name is its contents needs no second call.
  const bool staticText = *facts.role == ATSPI_ROLE_STATIC || *facts.role == ATSPI_ROLE_LABEL;
  const std::string* from = attribute(facts, "name-from");
  if (staticText && from && *from == "contents" && facts.name) return 0;
  return kNeedText;
}

ElementAttribute elementAttribute(std::string_view attribute, ObjectKind kind) {
  if (attribute == "AXChildren") return ElementAttribute::kChildren;
  if (kind == ObjectKind::kNode) {
    if (attribute == "AXParent") return ElementAttribute::kParent;
    return ElementAttribute::kNone;
  }
  if (attribute == "AXWindows") return ElementAttribute::kWindows;
  if (attribute == "AXFocusedWindow") return ElementAttribute::kFocusedWindow;
  if (attribute == "AXMainWindow") return ElementAttribute::kMainWindow;
  return ElementAttribute::kNone;
}

bool hasState(const std::array<std::uint32_t, 2>& states, unsigned state) {
  if (state >= 64) return false;
  return (states[state / 32] >> (state % 32)) & 1u;
}

bool isWindowRole(std::uint32_t role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isBlockRole(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string_view axRole(std::uint32_t role, bool multiLine) {
  switch (role) {
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "AXWindow";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_CAPTION:
      return "AXStaticText";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_LINK:
      return "AXLink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "AXImage";
    case ATSPI_ROLE_HEADING:
      return "AXHeading";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "AXList";
    case ATSPI_ROLE_TABLE:
      return "AXTable";
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM:
      return "AXRow";
    case ATSPI_ROLE_TABLE_CELL:
      return "AXCell";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "AXOutline";
    case ATSPI_ROLE_SLIDER:
      return "AXSlider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "AXIncrementor";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "AXProgressIndicator";
    case ATSPI_ROLE_SCROLL_BAR:
      return "AXScrollBar";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_SPLIT_PANE:
      return "AXSplitGroup";
    case ATSPI_ROLE_TOOL_BAR:
      return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "AXTabGroup";
    case ATSPI_ROLE_PAGE_TAB:
      return "AXRadioButton";
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_INVALID:
      return "AXUnknown";
    default:
      // Sections, panels, fillers, forms, landmarks, list items, paragraphs and the other
      // containers of web and native content are groups.
      return "AXGroup";
  }
}

std::optional<std::string_view> axSubrole(std::uint32_t role,
                                          const std::map<std::string, std::string>& attributes) {
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return "AXSecureTextField";
  if (role == ATSPI_ROLE_ENTRY) {
    auto it = attributes.find("text-input-type");
    if (it != attributes.end() && it->second == "search") return "AXSearchField";
  }
  if (role == ATSPI_ROLE_PAGE_TAB) return "AXTabButton";
  if (role == ATSPI_ROLE_TOGGLE_BUTTON) return "AXToggle";
  return std::nullopt;
}

std::vector<std::string> splitClassList(std::string_view classes) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (i < classes.size()) {
    while (i < classes.size() && isSpace(classes[i]))
      ++i;
    std::size_t start = i;
    while (i < classes.size() && !isSpace(classes[i]))
      ++i;
    if (i > start) out.emplace_back(classes.substr(start, i - start));
  }
  return out;
}

ax::AXError deriveAttribute(std::string_view attr, ObjectKind kind, const Facts& facts,
                            ax::Value& out) {
  out = ax::Value();
  if (needsFor(attr, kind) == 0) return ax::kAXErrorAttributeUnsupported;
  const bool app = kind == ObjectKind::kApplication;
  if (attr == "AXRole") {
    if (app) {
      out = "AXApplication";
      return ax::kAXErrorSuccess;
    }
    if (!facts.role) return ax::kAXErrorCannotComplete;
    const bool multiLine = facts.states && hasState(*facts.states, ATSPI_STATE_MULTI_LINE);
    out = isEditableSection(facts) ? std::string("AXTextArea")
                                   : std::string(axRole(*facts.role, multiLine));
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXSubrole") {
    if (app || !facts.role) return ax::kAXErrorNoValue;
    static const std::map<std::string, std::string> none;
    auto subrole = axSubrole(*facts.role, facts.attributes ? *facts.attributes : none);
    if (!subrole) return ax::kAXErrorNoValue;
    out = std::string(*subrole);
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXRoleDescription") {
    if (!facts.role) return ax::kAXErrorCannotComplete;
    out = std::string(axRole(*facts.role, false));
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXTitle") {
    // Windows and web pages are titled whatever their name's source.
    const bool titled =
        facts.role && (isWindowRole(*facts.role) || *facts.role == ATSPI_ROLE_DOCUMENT_WEB);
    if (app || titled || nameIsTitle(facts)) return text(facts.name, out);
    return ax::kAXErrorNoValue;
  }
  if (attr == "AXDescription") {
    const bool titled = facts.role && *facts.role == ATSPI_ROLE_DOCUMENT_WEB;
    if (!titled && !nameIsTitle(facts) && facts.name && !facts.name->empty())
      return text(facts.name, out);
    return text(facts.description, out);
  }
  if (attr == "AXHelp") {
    // Web content's description (aria-describedby, the title attribute) is help when the
    // name already describes the element.
    if (!nameIsTitle(facts)) return text(facts.description, out);
    return ax::kAXErrorNoValue;
  }
  if (attr == "AXValue") {
    if (!facts.role) return ax::kAXErrorCannotComplete;
    if (isValueRole(*facts.role)) {
      if (!facts.currentValue) return ax::kAXErrorNoValue;
      out = ax::Number{*facts.currentValue};
      return ax::kAXErrorSuccess;
    }
    if (isCheckableRole(*facts.role) && facts.states) {
      out = ax::Number{hasState(*facts.states, ATSPI_STATE_CHECKED) ? 1.0 : 0.0};
      return ax::kAXErrorSuccess;
    }
    if (isEditableSection(facts)) return text(facts.text, out);
    if (!isTextRole(*facts.role) || !revealsText(facts.role)) return ax::kAXErrorNoValue;
    if (facts.text) {
      out = *facts.text;
      return ax::kAXErrorSuccess;
    }
    if (facts.name) {
      out = *facts.name;
      return ax::kAXErrorSuccess;
    }
    return ax::kAXErrorNoValue;
  }
  if (attr == "AXDOMClassList") {
    const std::string* classes = attribute(facts, "class");
    if (!classes) return ax::kAXErrorNoValue;
    ax::List list;
    for (auto& token : splitClassList(*classes))
      list.emplace_back(std::move(token));
    out = std::move(list);
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXDOMIdentifier") {
    const std::string* id = attribute(facts, "id");
    if (!id) return ax::kAXErrorNoValue;
    out = *id;
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXURL") {
    if (!facts.role || *facts.role != ATSPI_ROLE_DOCUMENT_WEB || !facts.documentUri ||
        facts.documentUri->empty())
      return ax::kAXErrorNoValue;
    out = ax::Url{*facts.documentUri};
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXPosition" || attr == "AXSize") {
    if (!facts.extents) return ax::kAXErrorNoValue;
    const auto& e = *facts.extents;
    if (attr == "AXPosition")
      out = ax::Point{static_cast<double>(e[0]), static_cast<double>(e[1])};
    else
      out = ax::Size{static_cast<double>(e[2]), static_cast<double>(e[3])};
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXFocused" || attr == "AXEnabled") {
    if (!facts.states) return ax::kAXErrorCannotComplete;
    out = hasState(*facts.states, attr == "AXFocused" ? ATSPI_STATE_FOCUSED : ATSPI_STATE_ENABLED);
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXNumberOfCharacters") {
    if (!facts.text) return ax::kAXErrorNoValue;
    // The model counts UTF-16 units.
    out = ax::Number{static_cast<double>(unitsForCharacters(*facts.text, INT64_MAX))};
    return ax::kAXErrorSuccess;
  }
  if (attr == "AXPlaceholderValue") {
    // Chromium names a field without a label after its placeholder (name-from "placeholder");
    // some versions also publish it as the object attribute "placeholder-text".
    if (const std::string* placeholder = attribute(facts, "placeholder-text");
        placeholder && !placeholder->empty()) {
      out = *placeholder;
      return ax::kAXErrorSuccess;
    }
    const std::string* from = attribute(facts, "name-from");
    if (from && *from == "placeholder") return text(facts.name, out);
    return ax::kAXErrorNoValue;
  }
  return ax::kAXErrorAttributeUnsupported;
}

bool isComputedAttribute(std::string_view attribute) {
  return attribute == "AXFocusedUIElement" || attribute == "AXSelectedText" ||
         attribute == "AXSelectedTextRange" || attribute == "AXInsertionPointLineNumber" ||
         attribute == "AXStartTextMarker" || attribute == "AXEndTextMarker" ||
         attribute == "AXSelectedTextMarkerRange";
}

bool isLabelledField(const Facts& facts) {
  return (facts.role && isEditableTextRole(*facts.role)) || isEditableSection(facts);
}

bool revealsText(std::optional<std::uint32_t> role) {
  return !role || *role != ATSPI_ROLE_PASSWORD_TEXT;
}

std::vector<std::string> parameterizedAttributeNames(std::optional<std::uint32_t> role) {
  if (!role || !offersText(*role) || !revealsText(role)) return {};
  std::vector<std::string> names{"AXStringForRange"};
  if (*role == ATSPI_ROLE_DOCUMENT_WEB) {
    names.emplace_back("AXStringForTextMarkerRange");
    names.emplace_back("AXTextMarkerRangeForUnorderedTextMarkers");
  }
  return names;
}

// ---- text offsets ----

namespace {

// The length in bytes of the UTF-8 sequence starting with `lead` as this reader counts it: a
// well-formed lead byte with its continuation bytes, anything else one byte.
std::size_t sequenceAt(std::string_view text, std::size_t i, int& units) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 1;
  if (i + length > text.size()) length = 1;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      length = 1;
      break;
    }
  }
  units = length == 4 ? 2 : 1;
  return length;
}

}  // namespace

std::int64_t unitsForCharacters(std::string_view text, std::int64_t characters) {
  std::int64_t units = 0;
  std::size_t i = 0;
  for (std::int64_t c = 0; c < characters && i < text.size(); ++c) {
    int n = 0;
    i += sequenceAt(text, i, n);
    units += n;
  }
  return units;
}

bool hasSupplementaryCharacters(std::string_view text) {
  // Lead bytes F0..F4 start the four-byte sequences, the characters beyond U+FFFF.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xF0 && byte <= 0xF4) return true;
  }
  return false;
}

std::int64_t charactersForUnits(std::string_view text, std::int64_t units, bool roundUp) {
  std::int64_t characters = 0;
  std::int64_t seen = 0;
  std::size_t i = 0;
  while (seen < units && i < text.size()) {
    int n = 0;
    i += sequenceAt(text, i, n);
    if (seen + n > units && !roundUp) break;
    seen += n;
    ++characters;
  }
  return characters;
}

std::int64_t characterCount(std::string_view text) {
  std::int64_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    int n = 0;
    i += sequenceAt(text, i, n);
  }
  return characters;
}

std::int64_t lineOfCharacter(std::string_view text, std::int64_t characters) {
  std::int64_t line = 0;
  std::size_t i = 0;
  for (std::int64_t c = 0; c < characters && i < text.size(); ++c) {
    if (text[i] == '\n') ++line;
    int n = 0;
    i += sequenceAt(text, i, n);
  }
  return line;
}

namespace {

void appendSurrogate(std::string& out, std::uint32_t unit) {
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

}  // namespace

std::optional<std::string> unitSlice(std::string_view text, std::int64_t location,
                                     std::int64_t length) {
  if (location < 0 || length < 0 || location > INT64_MAX - length) return std::nullopt;
  const std::int64_t end = location + length;
  std::string out;
  std::int64_t unit = 0;
  std::size_t i = 0;
  while (i < text.size() && unit < end) {
    int n = 0;
    const std::size_t bytes = sequenceAt(text, i, n);
    const std::string_view character = text.substr(i, bytes);
    i += bytes;
    const std::int64_t first = unit;
    unit += n;
    if (unit <= location) continue;
    if (n == 1 || (first >= location && unit <= end)) {
      // Whole characters; a byte that is no character reads as U+FFFD.
      if (n == 1 && bytes == 1 && static_cast<unsigned char>(character[0]) >= 0x80)
        out += "\xEF\xBF\xBD";
      else
        out.append(character);
      continue;
    }
    // A pair cut by the range: only one of its halves is inside.
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(character[k]) & 0x3F; };
    const std::uint32_t codePoint = ((static_cast<std::uint32_t>(character[0]) & 0x07) << 18) |
                                    (b(1) << 12) | (b(2) << 6) | b(3);
    const std::uint32_t v = codePoint - 0x10000;
    if (first >= location && first < end) appendSurrogate(out, 0xD800 + (v >> 10));
    if (first + 1 >= location && first + 1 < end) appendSurrogate(out, 0xDC00 + (v & 0x3FF));
  }
  if (unit < end) return std::nullopt;
  return out;
}

std::optional<ax::Range> clampRange(ax::Range range, std::int64_t length) {
  if (range.location < 0 || range.length < 0 || range.location > length) return std::nullopt;
  range.length = std::min(range.length, length - range.location);
  return range;
}

// ---- web text markers ----
//
// "ovm1" NUL bus NUL document NUL object NUL decimal offset. No piece may hold a NUL; the bus
// name and the object paths are well-formed D-Bus names and paths.

namespace {

constexpr std::string_view kMarkerTag = "ovm1";

bool isPathCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// D-Bus object path syntax: "/" or "/" followed by non-empty elements of [A-Za-z0-9_] separated
// by single slashes, without a trailing slash.
bool isObjectPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  bool elementEmpty = true;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      if (elementEmpty) return false;
      elementEmpty = true;
    } else if (isPathCharacter(path[i])) {
      elementEmpty = false;
    } else {
      return false;
    }
  }
  return !elementEmpty;
}

// D-Bus bus name syntax: a unique name (":1.42") or a well-known one ("org.a11y.Bus"), at most 255
// bytes, two or more non-empty elements of [A-Za-z0-9_-], a well-known name's not starting with a
// digit.
bool isBusName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  const bool unique = name[0] == ':';
  if (unique) name.remove_prefix(1);
  std::size_t elements = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view element =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (element.empty()) return false;
    if (!unique && element[0] >= '0' && element[0] <= '9') return false;
    for (char c : element) {
      if (!isPathCharacter(c) && c != '-') return false;
    }
    ++elements;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}
constexpr std::int64_t kMaxMarkerOffset = std::int64_t{1} << 40;

}  // namespace

std::string encodeMarker(const MarkerPosition& position) {
  std::string out(kMarkerTag);
  for (const std::string* piece : {&position.bus, &position.document, &position.object}) {
    out.push_back('\0');
    out += *piece;
  }
  out.push_back('\0');
  out += std::to_string(position.offset);
  return out;
}

std::optional<MarkerPosition> decodeMarker(std::string_view data) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto nul = data.find('\0');
    pieces.push_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
    if (pieces.size() > 5) return std::nullopt;
  }
  if (pieces.size() != 5 || pieces[0] != kMarkerTag || !isBusName(pieces[1]) ||
      !isObjectPath(pieces[2]) || !isObjectPath(pieces[3]))
    return std::nullopt;
  const std::string_view digits = pieces[4];
  // Canonical decimal only, so that a marker has one spelling.
  if (digits.empty() || digits.size() > 13 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  std::int64_t offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    offset = offset * 10 + (c - '0');
  }
  if (offset > kMaxMarkerOffset) return std::nullopt;
  return MarkerPosition{std::string(pieces[1]), std::string(pieces[2]), std::string(pieces[3]),
                        offset};
}

std::vector<std::string> attributeNames(ObjectKind kind, std::optional<std::uint32_t> role) {
  std::vector<std::string> names;
  for (const auto& [name, source] : attributeSources()) {
    const unsigned needs = kind == ObjectKind::kApplication ? source.application : source.node;
    if (!needs) continue;
    if (name == "AXURL" && role != ATSPI_ROLE_DOCUMENT_WEB) continue;
    if (kind == ObjectKind::kNode && isComputedAttribute(name) && name != "AXFocusedUIElement" &&
        (!role || !offersText(*role) || !revealsText(role)))
      continue;
    const bool markers = name == "AXStartTextMarker" || name == "AXEndTextMarker" ||
                         name == "AXSelectedTextMarkerRange";
    if (markers && role != ATSPI_ROLE_DOCUMENT_WEB) continue;
    if (name == "AXPlaceholderValue" && (!role || !isEditableTextRole(*role))) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvix::linuxbackend::atspi
