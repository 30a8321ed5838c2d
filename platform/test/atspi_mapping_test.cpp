// The accessibility model's attributes as read from what AT-SPI answers for one object.
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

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
