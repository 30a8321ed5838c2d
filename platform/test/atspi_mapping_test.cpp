// The accessibility model's attributes as read from what AT-SPI answers for one object.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "linux/atspi_mapping.h"

namespace orvix::linuxbackend::atspi {
namespace {

using Attributes = std::map<std::string, std::string>;

std::array<std::uint32_t, 2> statesOf(std::initializer_list<unsigned> states) {
  std::array<std::uint32_t, 2> bits{0, 0};
  for (unsigned s : states)
    bits[s / 32] |= 1u << (s % 32);
  return bits;
}

struct AttributeCase {
  const char* what;
  Facts facts;
  const char* attribute;
  ax::AXError error;
  ax::Value value;
};

TEST(AtspiMapping, AttributesOfWebAndNativeObjects) {
  Facts webSection;
  webSection.role = ATSPI_ROLE_SECTION;
  webSection.name = "";
  webSection.attributes =
      Attributes{{"class", "  tile\toZRSLe \n speaking "}, {"id", "t1"}, {"tag", "div"}};

  Facts webStatic;
  webStatic.role = ATSPI_ROLE_STATIC;
  webStatic.name = "Alice";
  webStatic.attributes = Attributes{{"name-from", "contents"}};

  Facts labelledButton;  // <button aria-label="Turn off microphone">
  labelledButton.role = ATSPI_ROLE_PUSH_BUTTON;
  labelledButton.name = "Turn off microphone";
  labelledButton.description = "";
  labelledButton.attributes = Attributes{{"name-from", "attribute"}, {"tag", "button"}};

  Facts textButton = labelledButton;  // <button>Join</button>
  textButton.name = "Join";
  textButton.attributes = Attributes{{"name-from", "contents"}};

  Facts gtkButton;  // a native button: its label is its title, its tooltip its description
  gtkButton.role = ATSPI_ROLE_PUSH_BUTTON;
  gtkButton.name = "Save";
  gtkButton.description = "Save the file";
  gtkButton.attributes.emplace();

  Facts frame;
  frame.role = ATSPI_ROLE_FRAME;
  frame.name = "Meet - abc - Chromium";
  frame.attributes = Attributes{{"class", "BrowserRootView"}, {"name-from", "attribute"}};
  frame.extents = std::array<std::int32_t, 4>{10, 20, 1050, 999};

  Facts document;
  document.role = ATSPI_ROLE_DOCUMENT_WEB;
  document.documentUri = "https://meet.example/abc";

  Facts entry;
  entry.role = ATSPI_ROLE_ENTRY;
  entry.text =
      "a\xF0\x9F\x98\x80"
      "b";  // a, U+1F600, b: four UTF-16 units
  entry.states = statesOf({ATSPI_STATE_FOCUSED, ATSPI_STATE_ENABLED});
  entry.attributes = Attributes{{"text-input-type", "search"}};

  Facts textArea = entry;
  textArea.role = ATSPI_ROLE_TEXT;
  textArea.states = statesOf({ATSPI_STATE_MULTI_LINE});

  Facts password;
  password.role = ATSPI_ROLE_PASSWORD_TEXT;
  password.attributes.emplace();
  password.text = "\xE2\x80\xA2\xE2\x80\xA2";  // what Chromium shows: bullets

  Facts search;  // <input type="search" placeholder="Search here">, no label
  search.role = ATSPI_ROLE_ENTRY;
  search.name = "Search here";
  search.attributes = Attributes{{"name-from", "placeholder"}};

  Facts placeholderAttribute = search;
  placeholderAttribute.name = "Query";
  placeholderAttribute.attributes =
      Attributes{{"name-from", "attribute"}, {"placeholder-text", "Type here"}};

  Facts richText;  // <div contenteditable>
  richText.role = ATSPI_ROLE_SECTION;
  richText.states = statesOf({ATSPI_STATE_EDITABLE, ATSPI_STATE_MULTI_LINE});
  richText.text = "rich";

  Facts checkBox;
  checkBox.role = ATSPI_ROLE_CHECK_BOX;
  checkBox.states = statesOf({ATSPI_STATE_CHECKED});

  Facts slider;
  slider.role = ATSPI_ROLE_SLIDER;
  slider.currentValue = 0.25;

  const ax::AXError ok = ax::kAXErrorSuccess;
  const ax::AXError none = ax::kAXErrorNoValue;
  const std::vector<AttributeCase> cases = {
      {"section role", webSection, "AXRole", ok, "AXGroup"},
      {"class list split on white space", webSection, "AXDOMClassList", ok,
       ax::List{"tile", "oZRSLe", "speaking"}},
      {"DOM identifier", webSection, "AXDOMIdentifier", ok, "t1"},
      {"a section has no value", webSection, "AXValue", none, {}},
      {"an editable section is a text area", richText, "AXRole", ok, "AXTextArea"},
      {"an editable section's value is its text", richText, "AXValue", ok, "rich"},
      {"no title from an empty name", webSection, "AXTitle", none, {}},
      {"static text", webStatic, "AXRole", ok, "AXStaticText"},
      {"static text's value is its contents", webStatic, "AXValue", ok, "Alice"},
      {"no class attribute", webStatic, "AXDOMClassList", none, {}},
      {"aria-label describes", labelledButton, "AXDescription", ok, "Turn off microphone"},
      {"aria-label is no title", labelledButton, "AXTitle", none, {}},
      {"button role", labelledButton, "AXRole", ok, "AXButton"},
      {"contents are the title", textButton, "AXTitle", ok, "Join"},
      {"contents do not describe", textButton, "AXDescription", none, {}},
      {"native label is the title", gtkButton, "AXTitle", ok, "Save"},
      {"native description", gtkButton, "AXDescription", ok, "Save the file"},
      {"window role", frame, "AXRole", ok, "AXWindow"},
      {"window title whatever the name's source", frame, "AXTitle", ok, "Meet - abc - Chromium"},
      {"window size", frame, "AXSize", ok, ax::Size{1050, 999}},
      {"window position", frame, "AXPosition", ok, ax::Point{10, 20}},
      {"web area", document, "AXRole", ok, "AXWebArea"},
      {"web area address", document, "AXURL", ok, ax::Url{"https://meet.example/abc"}},
      {"only web areas have an address", frame, "AXURL", none, {}},
      {"single-line entry", entry, "AXRole", ok, "AXTextField"},
      {"search field", entry, "AXSubrole", ok, "AXSearchField"},
      {"entry value", entry, "AXValue", ok,
       "a\xF0\x9F\x98\x80"
       "b"},
      {"characters count in UTF-16 units", entry, "AXNumberOfCharacters", ok, ax::Number{4}},
      {"focused", entry, "AXFocused", ok, true},
      {"enabled", entry, "AXEnabled", ok, true},
      {"multi-line text", textArea, "AXRole", ok, "AXTextArea"},
      {"not focused", textArea, "AXFocused", ok, false},
      {"password field", password, "AXRole", ok, "AXTextField"},
      {"secure subrole", password, "AXSubrole", ok, "AXSecureTextField"},
      {"a password is never a value, not even as bullets", password, "AXValue", none, {}},
      {"placeholder as the name's source", search, "AXPlaceholderValue", ok, "Search here"},
      {"placeholder attribute", placeholderAttribute, "AXPlaceholderValue", ok, "Type here"},
      {"no placeholder", entry, "AXPlaceholderValue", none, {}},
      {"checked box", checkBox, "AXValue", ok, ax::Number{1}},
      {"slider value", slider, "AXValue", ok, ax::Number{0.25}},
      {"no counterpart",
       webSection,
       "AXEnhancedUserInterface",
       ax::kAXErrorAttributeUnsupported,
       {}},
  };
  for (const auto& c : cases) {
    ax::Value value;
    EXPECT_EQ(deriveAttribute(c.attribute, ObjectKind::kNode, c.facts, value), c.error) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
}

// "a😀b é 𝄞 end": U+1F600 and U+1D11E are two UTF-16 units each, e + U+0301 two characters.
const std::string kFieldText =
    "a\xF0\x9F\x98\x80"
    "b e\xCC\x81 \xF0\x9D\x84\x9E end";

TEST(AtspiMapping, OffsetsBetweenCharactersAndUtf16Units) {
  EXPECT_EQ(characterCount(kFieldText), 12);
  EXPECT_EQ(unitsForCharacters(kFieldText, INT64_MAX), 14);
  struct Case {
    std::int64_t characters, units;
  };
  // Character offset -> UTF-16 offset, at every interesting boundary.
  for (const auto& c : std::vector<Case>{
           {0, 0}, {1, 1}, {2, 3}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 10}, {12, 14}, {40, 14}}) {
    EXPECT_EQ(unitsForCharacters(kFieldText, c.characters), c.units) << c.characters;
    if (c.characters <= 12) {
      EXPECT_EQ(charactersForUnits(kFieldText, c.units, false), c.characters) << c.units;
      EXPECT_EQ(charactersForUnits(kFieldText, c.units, true), c.characters) << c.units;
    }
  }
  // A unit count ending inside a pair: down without, up with rounding.
  EXPECT_EQ(charactersForUnits(kFieldText, 2, false), 1);
  EXPECT_EQ(charactersForUnits(kFieldText, 2, true), 2);
  EXPECT_EQ(charactersForUnits(kFieldText, 9, false), 7);
  EXPECT_EQ(charactersForUnits(kFieldText, 9, true), 8);
  EXPECT_EQ(charactersForUnits(kFieldText, 100, false), 12);
  EXPECT_TRUE(hasSupplementaryCharacters(kFieldText));
  EXPECT_FALSE(hasSupplementaryCharacters("e\xCC\x81 \xE2\x82\xAC plain"));
  // Bytes that are no UTF-8 count one character (and one unit) each.
  EXPECT_EQ(characterCount("\xF0\x9F"), 2);
  EXPECT_EQ(unitsForCharacters("\xF0\x9Fz", 3), 3);
  EXPECT_EQ(lineOfCharacter("ab\ncd\n\xF0\x9F\x98\x80x", 0), 0);
  EXPECT_EQ(lineOfCharacter("ab\ncd\n\xF0\x9F\x98\x80x", 3), 1);
  EXPECT_EQ(lineOfCharacter("ab\ncd\n\xF0\x9F\x98\x80x", 7), 2);
  EXPECT_EQ(lineOfCharacter("ab\ncd\n\xF0\x9F\x98\x80x", 99), 2);
}

TEST(AtspiMapping, TextOfUtf16Ranges) {
  struct Case {
    std::int64_t location, length;
    std::optional<std::string> text;
  };
  const std::string high = "\xED\xA0\xBD";  // U+D83D, the first half of U+1F600
  const std::string low = "\xED\xB8\x80";   // U+DE00, its second half
  for (const auto& c : std::vector<Case>{
           {0, 1, "a"},
           {1, 2, "\xF0\x9F\x98\x80"},
           {0, 2, "a" + high},  // cuts the emoji after its first half
           {2, 2, low + "b"},   // starts inside it
           {2, 0, ""},
           {1, 1, high},
           {5, 2, "e\xCC\x81"},  // a combining mark is a unit of its own
           {6, 1, "\xCC\x81"},
           {12, 2, "nd"},
           {14, 0, ""},            // the end
           {0, 14, kFieldText},    // everything
           {13, 2, std::nullopt},  // past the end
           {15, 0, std::nullopt},
           {-1, 1, std::nullopt},
           {0, -1, std::nullopt},
           {1, INT64_MAX, std::nullopt},
       }) {
    EXPECT_EQ(unitSlice(kFieldText, c.location, c.length), c.text) << c.location << "," << c.length;
  }
  EXPECT_EQ(clampRange({3, 100}, 14), (ax::Range{3, 11}));
  EXPECT_EQ(clampRange({14, 0}, 14), (ax::Range{14, 0}));
  EXPECT_EQ(clampRange({15, 0}, 14), std::nullopt);
  EXPECT_EQ(clampRange({-1, 2}, 14), std::nullopt);
}

TEST(AtspiMapping, TextMarkersRoundTripAndRejectForeignBytes) {
  const MarkerPosition position{":1.42", "/org/a11y/atspi/accessible/2",
                                "/org/a11y/atspi/accessible/256", 17};
  const std::string encoded = encodeMarker(position);
  EXPECT_EQ(decodeMarker(encoded), position);
  EXPECT_EQ(decodeMarker(encodeMarker({":1.2", "/a", "/b", 0}))->offset, 0);
  // Every well-formed name and path is taken: well-known names, the root path, '_' and '-'.
  const MarkerPosition wellKnown{"org.a11y.atspi-x.Registry_2", "/", "/org/a_b/C9", 3};
  EXPECT_EQ(decodeMarker(encodeMarker(wellKnown)), wellKnown);
  std::string badOffset = encoded;
  badOffset.back() = 'x';
  std::string extraPiece = encoded;
  extraPiece += std::string("\0", 1) + "1";
  // Pieces joined with NULs, as the encoding joins them.
  auto joined = [](std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces) {
      if (!out.empty() || piece != *pieces.begin()) out.push_back('\0');
      out.append(piece);
    }
    return out;
  };
  for (const std::string& bad : std::vector<std::string>{
           "",
           "nonsense",
           encoded.substr(0, encoded.size() - 3),  // cut before the offset
           badOffset,
           extraPiece,
           joined({"ovm1", ":1.2", "relative", "/a", "1"}),  // a path without '/'
           joined({"ovm1", "", "/a", "/a", "1"}),            // no bus
           joined({"ovm1", ":1.2", "/a", "/a", ""}),         // no offset
           joined({"ovm1", ":1.2", "/a", "/a", "-1"}),
           joined({"ovm1", ":1.2", "/a", "/a", "1 "}),
           joined({"ovm1", ":1.2", "/a", "/a", "99999999999999"}),  // too large
           joined({"ovm2", ":1.2", "/a", "/a", "1"}),               // another tag
           // Ill-formed D-Bus names and paths: the backend would call on them.
           joined({"ovm1", ":1.2", "/a//b", "/a", "1"}),
           joined({"ovm1", ":1.2", "/a", "/a/", "1"}),
           joined({"ovm1", ":1.2", "/a", "/a-b", "1"}),
           joined({"ovm1", ":1.2", "/a", "/\xc3\xa9", "1"}),
           joined({"ovm1", "nodots", "/a", "/a", "1"}),
           joined({"ovm1", ":1..2", "/a", "/a", "1"}),
           joined({"ovm1", "org.3a", "/a", "/a", "1"}),
           joined({"ovm1", "org a.b", "/a", "/a", "1"}),
           joined({"ovm1", ":" + std::string(300, 'a') + ".b", "/a", "/a", "1"}),
       }) {
    EXPECT_EQ(decodeMarker(bad), std::nullopt) << testing::PrintToString(bad);
  }
}

TEST(AtspiMapping, TextAttributesOfferedByRole) {
  auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto document = attributeNames(ObjectKind::kNode, ATSPI_ROLE_DOCUMENT_WEB);
  EXPECT_TRUE(has(document, "AXSelectedTextMarkerRange"));
  EXPECT_TRUE(has(document, "AXStartTextMarker"));
  EXPECT_TRUE(has(document, "AXFocusedUIElement"));
  const auto entryNames = attributeNames(ObjectKind::kNode, ATSPI_ROLE_ENTRY);
  EXPECT_TRUE(has(entryNames, "AXSelectedTextRange"));
  EXPECT_TRUE(has(entryNames, "AXPlaceholderValue"));
  EXPECT_FALSE(has(entryNames, "AXStartTextMarker"));
  const auto secure = attributeNames(ObjectKind::kNode, ATSPI_ROLE_PASSWORD_TEXT);
  EXPECT_FALSE(has(secure, "AXSelectedText"));
  EXPECT_FALSE(has(attributeNames(ObjectKind::kNode, ATSPI_ROLE_PUSH_BUTTON), "AXSelectedText"));
  EXPECT_TRUE(has(attributeNames(ObjectKind::kApplication, std::nullopt), "AXFocusedUIElement"));
  EXPECT_EQ(parameterizedAttributeNames(ATSPI_ROLE_DOCUMENT_WEB),
            (std::vector<std::string>{"AXStringForRange", "AXStringForTextMarkerRange",
                                      "AXTextMarkerRangeForUnorderedTextMarkers"}));
  EXPECT_EQ(parameterizedAttributeNames(ATSPI_ROLE_TEXT),
            std::vector<std::string>{"AXStringForRange"});
  EXPECT_TRUE(parameterizedAttributeNames(ATSPI_ROLE_PASSWORD_TEXT).empty());
  EXPECT_TRUE(parameterizedAttributeNames(ATSPI_ROLE_PUSH_BUTTON).empty());
}

TEST(AtspiMapping, ApplicationObject) {
  Facts app;
  app.name = "Chromium";
  ax::Value value;
  EXPECT_EQ(deriveAttribute("AXRole", ObjectKind::kApplication, app, value), ax::kAXErrorSuccess);
  EXPECT_EQ(value, ax::Value("AXApplication"));
  EXPECT_EQ(deriveAttribute("AXTitle", ObjectKind::kApplication, app, value), ax::kAXErrorSuccess);
  EXPECT_EQ(value, ax::Value("Chromium"));
  EXPECT_EQ(deriveAttribute("AXManualAccessibility", ObjectKind::kApplication, app, value),
            ax::kAXErrorAttributeUnsupported);
  EXPECT_EQ(elementAttribute("AXWindows", ObjectKind::kApplication), ElementAttribute::kWindows);
  EXPECT_EQ(elementAttribute("AXWindows", ObjectKind::kNode), ElementAttribute::kNone);
  EXPECT_EQ(elementAttribute("AXParent", ObjectKind::kNode), ElementAttribute::kParent);
}

TEST(AtspiMapping, SecondRoundOnlyWhenTheFirstDoesNotTell) {
  Facts webStatic;
  webStatic.role = ATSPI_ROLE_STATIC;
  webStatic.name = "Alice";
  webStatic.attributes = Attributes{{"name-from", "contents"}};
  EXPECT_EQ(laterNeedsFor("AXValue", webStatic), 0u);

  Facts gtkLabel = webStatic;
  gtkLabel.attributes.emplace();
  EXPECT_EQ(laterNeedsFor("AXValue", gtkLabel), unsigned{kNeedText});

  Facts entry;
  entry.role = ATSPI_ROLE_ENTRY;
  EXPECT_EQ(laterNeedsFor("AXValue", entry), unsigned{kNeedText});
  entry.text = "x";
  EXPECT_EQ(laterNeedsFor("AXValue", entry), 0u);
  EXPECT_EQ(laterNeedsFor("AXTitle", entry), 0u);
  // Whether a text object is a text area depends on its states; no other role's does.
  EXPECT_EQ(laterNeedsFor("AXRole", entry), unsigned{kNeedStates});
  EXPECT_EQ(laterNeedsFor("AXRole", webStatic), 0u);

  // A section's role and value hang on whether it is editable: its states tell, or the editable
  // flag a subtree fetch found without them.
  Facts section;
  section.role = ATSPI_ROLE_SECTION;
  EXPECT_EQ(laterNeedsFor("AXRole", section), unsigned{kNeedStates});
  EXPECT_EQ(laterNeedsFor("AXValue", section), unsigned{kNeedStates});
  section.editable = false;
  EXPECT_EQ(laterNeedsFor("AXRole", section), 0u);
  EXPECT_EQ(laterNeedsFor("AXValue", section), 0u);
  ax::Value role;
  ASSERT_EQ(deriveAttribute("AXRole", ObjectKind::kNode, section, role), ax::kAXErrorSuccess);
  EXPECT_EQ(role, ax::Value("AXGroup"));
  section.editable = true;
  EXPECT_EQ(laterNeedsFor("AXRole", section), 0u);
  EXPECT_EQ(laterNeedsFor("AXValue", section), unsigned{kNeedText});
  ASSERT_EQ(deriveAttribute("AXRole", ObjectKind::kNode, section, role), ax::kAXErrorSuccess);
  EXPECT_EQ(role, ax::Value("AXTextArea"));
  // Whole states, once fetched, are what count.
  section.states = statesOf({});
  EXPECT_EQ(laterNeedsFor("AXValue", section), 0u);

  Facts checkBox;
  checkBox.role = ATSPI_ROLE_CHECK_BOX;
  EXPECT_EQ(laterNeedsFor("AXValue", checkBox), unsigned{kNeedStates});
}

TEST(AtspiMapping, ClassListSplitting) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"a  b\tc\nd\re\ff", {"a", "b", "c", "d", "e", "f"}},
      // Only ASCII white space separates: a no-break space is part of a token.
      {"a\xC2\xA0"
       "b c",
       {"a\xC2\xA0"
        "b",
        "c"}},
  };
  for (const auto& [input, tokens] : cases)
    EXPECT_EQ(splitClassList(input), tokens) << input;
}

}  // namespace
}  // namespace orvix::linuxbackend::atspi
