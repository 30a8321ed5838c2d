#include "key_ids.h"

#include <gtest/gtest.h>

#include "json_config_value.h"
#include "orvix/platform/keyboard_tap.h"

namespace orvix::input {
namespace {

TEST(KeyIds, NamesAreExactAndCaseSensitive) {
  const struct {
    const char* name;
    KeyId key;
  } cases[] = {
      {"Escape", 5},
      {"escape", 0},
      {"ESCAPE", 0},
      {" Escape", 0},
      {"Escape ", 0},
      {"A", 17},
      {"Z", 42},
      {"a", 0},
      {"0", 43},
      {"9", 52},
      {"F1", 79},
      {"F10", 88},
      {"F24", 102},
      {"Fn", 126},
      {"Unknown", 0},
      {"held-reset", 0},
      {"permission-lost", 0},
      {"", 0},
      {"CtrlRight", 115},
      {"NumpadArrowRight", 73},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyIdFromName(c.name), c.key) << c.name;
  for (KeyId key = 1; key <= kLastKey; ++key)
    EXPECT_EQ(KeyIdFromName(KeyName(key)), key);
  EXPECT_EQ(KeyName(0), "Unknown");
  EXPECT_EQ(KeyName(127), "Unknown");
  EXPECT_EQ(KeyName(500), "Unknown");
  EXPECT_EQ(StatusEdgeName(128), "mask-failed");
}

TEST(KeyIds, KeyCodeTranslation) {
  int macKeys = 0;
  for (std::int64_t code = 0; code < 128; ++code)
    macKeys += KeyIdForKeyCode(code) != kNoKey;
  EXPECT_EQ(macKeys, 99);
  // The ISO key left of 1 and the keypad Clear and equals keys are not reported.
  for (std::int64_t code : {10, 71, 81, -1, 0x7FFF})
    EXPECT_EQ(KeyIdForKeyCode(code), kNoKey);
  EXPECT_EQ(KeyIdForKeyCode(49), KeyIdFromName("Space"));
  EXPECT_EQ(KeyIdForKeyCode(keys::kKeyCodePrintScreen), KeyIdFromName("PrintScreen"));
  // Modifiers come from flags-changed events with their device-dependent bit; 57 is Caps Lock.
  EXPECT_FALSE(ModifierForKeyCode(57));
  EXPECT_FALSE(ModifierForKeyCode(64));
  ASSERT_TRUE(ModifierForKeyCode(62));
  EXPECT_EQ(ModifierForKeyCode(62)->key, KeyIdFromName("CtrlRight"));
  EXPECT_EQ(ModifierForKeyCode(62)->flagBit, 0x2000u);
  EXPECT_EQ(ModifierForKeyCode(63)->flagBit, 0x800000u);
  // Every key that some event produces maps back to the code that produces it.
  for (KeyId key = 1; key <= kLastKey; ++key) {
    std::int64_t code = KeyCodeForKeyId(key);
    if (code < 0) continue;
    auto modifier = ModifierForKeyCode(code);
    EXPECT_EQ(modifier ? modifier->key : KeyIdForKeyCode(code), key) << KeyName(key);
  }
}

KeySet Keys(std::initializer_list<const char*> names) {
  KeySet set;
  for (const char* name : names)
    set.set(KeyIdFromName(name));
  return set;
}

TEST(ParseConfig, SkipsWhatIsNotUnderstood) {
  const auto config = ParseConfig(nlohmann::json::parse(R"({
    "alwaysSwallow": ["Space", "escape", 5, null, "F13", "Nope"],
    "gatedSwallow": [
      "Space", {"key": "Space", "modifiers": ["Ctrl", "alt", 3, "Alt"]},
      {"key": "Tab"}, {"key": "Enter", "modifiers": "Ctrl"}, {"key": "enter"}, {"modifiers": []},
      {"key": 6, "modifiers": []}
    ],
    "windowsChords": [["Ctrl", "Shift", "x"], ["nope"], [], "Ctrl", [1]],
    "conditionalEscape": true
  })"));
  EXPECT_EQ(config.alwaysSwallow, Keys({"Space", "F13"}));
  ASSERT_EQ(config.gatedSwallow.size(), 3u);
  EXPECT_EQ(config.gatedSwallow[0].key, KeyIdFromName("Space"));
  EXPECT_EQ(config.gatedSwallow[0].modifiers,
            (std::vector<KeyId>{KeyIdFromName("Ctrl"), KeyIdFromName("Alt")}));
  EXPECT_EQ(config.gatedSwallow[1].key, KeyIdFromName("Tab"));
  EXPECT_TRUE(config.gatedSwallow[1].modifiers.empty());
  EXPECT_EQ(config.gatedSwallow[2].key, KeyIdFromName("Enter"));
  EXPECT_TRUE(config.gatedSwallow[2].modifiers.empty());
  ASSERT_EQ(config.windowsChords.size(), 1u);
  EXPECT_EQ(config.windowsChords[0],
            (std::vector<KeyId>{KeyIdFromName("Ctrl"), KeyIdFromName("Shift")}));
  EXPECT_TRUE(config.conditionalEscape);

  for (const char* text : {"null", "5", "\"Space\"", R"({"alwaysSwallow": "Space"})",
                           R"({"conditionalEscape": 1, "gatedSwallow": {}})"}) {
    const auto empty = ParseConfig(nlohmann::json::parse(text));
    EXPECT_TRUE(empty.alwaysSwallow.none()) << text;
    EXPECT_TRUE(empty.gatedSwallow.empty()) << text;
    EXPECT_FALSE(empty.conditionalEscape) << text;
  }
}

}  // namespace
}  // namespace orvix::input
