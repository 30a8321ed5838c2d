#include "key_ids.h"

#include <array>

#include "orvix/platform/keyboard_tap.h"

namespace orvix::input {

namespace {

// Names by KeyId (index 0 unused).
constexpr std::array<std::string_view, kLastKey + 1> kNames = {
    "Unknown",
    "Backspace",
    "Tab",
    "Enter",
    "CapsLock",
    "Escape",
    "Space",
    "PageUp",
    "PageDown",
    "End",
    "Home",
    "ArrowLeft",
    "ArrowUp",
    "ArrowRight",
    "ArrowDown",
    "Insert",
    "Delete",
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadMultiply",
    "NumpadAdd",
    "NumpadSubtract",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEnd",
    "NumpadArrowDown",
    "NumpadPageDown",
    "NumpadArrowLeft",
    "NumpadArrowRight",
    "NumpadHome",
    "NumpadArrowUp",
    "NumpadPageUp",
    "NumpadInsert",
    "NumpadDelete",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "Semicolon",
    "Equal",
    "Comma",
    "Minus",
    "Period",
    "Slash",
    "Backquote",
    "BracketLeft",
    "Backslash",
    "BracketRight",
    "Quote",
    "Ctrl",
    "CtrlRight",
    "Alt",
    "AltRight",
    "AltGr",
    "Shift",
    "ShiftRight",
    "Meta",
    "MetaRight",
    "NumLock",
    "ScrollLock",
    "PrintScreen",
    "Fn",
};

struct CodePair {
  std::int64_t code;
  KeyId key;
};

// The keys reported by key-down / key-up events, by macOS virtual key code. Caps Lock is here
// although macOS reports it only through flags-changed events, where its code is not a modifier.
constexpr CodePair kKeyEventCodes[] = {
    {51, 1},   {48, 2},   {36, 3},   {57, 4},   {53, 5},   {49, 6},   {116, 7},  {121, 8},
    {119, 9},  {115, 10}, {123, 11}, {126, 12}, {124, 13}, {125, 14}, {114, 15}, {117, 16},
    {0, 17},   {11, 18},  {8, 19},   {2, 20},   {14, 21},  {3, 22},   {5, 23},   {4, 24},
    {34, 25},  {38, 26},  {40, 27},  {37, 28},  {46, 29},  {45, 30},  {31, 31},  {35, 32},
    {12, 33},  {15, 34},  {1, 35},   {17, 36},  {32, 37},  {9, 38},   {13, 39},  {7, 40},
    {16, 41},  {6, 42},   {29, 43},  {18, 44},  {19, 45},  {20, 46},  {21, 47},  {23, 48},
    {22, 49},  {26, 50},  {28, 51},  {25, 52},  {82, 53},  {83, 54},  {84, 55},  {85, 56},
    {86, 57},  {87, 58},  {88, 59},  {89, 60},  {91, 61},  {92, 62},  {67, 63},  {69, 64},
    {78, 65},  {65, 66},  {75, 67},  {76, 68},  {122, 79}, {120, 80}, {99, 81},  {118, 82},
    {96, 83},  {97, 84},  {98, 85},  {100, 86}, {101, 87}, {109, 88}, {103, 89}, {111, 90},
    {105, 91}, {107, 92}, {113, 93}, {106, 94}, {64, 95},  {79, 96},  {80, 97},  {90, 98},
    {41, 103}, {24, 104}, {43, 105}, {27, 106}, {47, 107}, {44, 108}, {50, 109}, {33, 110},
    {42, 111}, {30, 112}, {39, 113},
};
static_assert(std::size(kKeyEventCodes) == 99);

// Keys a Mac keyboard does not have, reported by other keyboards through the tap's own codes.
constexpr CodePair kExtendedKeyCodes[] = {
    {keys::kKeyCodeNumpadEnd, 69},
    {keys::kKeyCodeNumpadArrowDown, 70},
    {keys::kKeyCodeNumpadPageDown, 71},
    {keys::kKeyCodeNumpadArrowLeft, 72},
    {keys::kKeyCodeNumpadArrowRight, 73},
    {keys::kKeyCodeNumpadHome, 74},
    {keys::kKeyCodeNumpadArrowUp, 75},
    {keys::kKeyCodeNumpadPageUp, 76},
    {keys::kKeyCodeNumpadInsert, 77},
    {keys::kKeyCodeNumpadDelete, 78},
    {keys::kKeyCodeF21, 99},
    {keys::kKeyCodeF22, 100},
    {keys::kKeyCodeF23, 101},
    {keys::kKeyCodeF24, 102},
    {keys::kKeyCodeAltGr, 118},
    {keys::kKeyCodeNumLock, 123},
    {keys::kKeyCodeScrollLock, 124},
    {keys::kKeyCodePrintScreen, 125},
};

struct ModifierEntry {
  std::int64_t code;
  ModifierKey modifier;
};

// Modifier keys of flags-changed events with their device-dependent flag bits. Code 57 (Caps
// Lock) is deliberately absent: it is a lock, not a held modifier.
constexpr ModifierEntry kModifiers[] = {
    {54, {122, keys::kFlagRightMeta}},   {55, {121, keys::kFlagLeftMeta}},
    {56, {119, keys::kFlagLeftShift}},   {58, {116, keys::kFlagLeftAlt}},
    {59, {114, keys::kFlagLeftCtrl}},    {60, {120, keys::kFlagRightShift}},
    {61, {117, keys::kFlagRightAlt}},    {62, {115, keys::kFlagRightCtrl}},
    {63, {126, keys::kFlagSecondaryFn}},
};

using KeyCodeMap = std::array<KeyId, keys::kKeyCodeLimit>;

const KeyCodeMap& keyEventMap() {
  static const KeyCodeMap* map = [] {
    auto* built = new KeyCodeMap{};
    for (const auto& pair : kKeyEventCodes)
      (*built)[pair.code] = pair.key;
    for (const auto& pair : kExtendedKeyCodes)
      (*built)[pair.code] = pair.key;
    return built;
  }();
  return *map;
}

}  // namespace

KeyId KeyIdFromName(std::string_view name) {
  if (name.empty() || name.size() > 16) return kNoKey;
  for (KeyId key = 1; key <= kLastKey; ++key) {
    if (kNames[key].size() == name.size() && kNames[key] == name) return key;
  }
  return kNoKey;
}

std::string_view KeyName(KeyId key) {
  return key >= 1 && key <= kLastKey ? kNames[key] : kNames[0];
}

std::string_view StatusEdgeName(KeyId key) {
  switch (key) {
    case kStatusPermissionLost:
      return "permission-lost";
    case kStatusMaskFailed:
      return "mask-failed";
    case kStatusHeldReset:
      return "held-reset";
    default:
      return {};
  }
}

KeyId KeyIdForKeyCode(std::int64_t keyCode) {
  if (keyCode < 0 || keyCode >= keys::kKeyCodeLimit) return kNoKey;
  return keyEventMap()[static_cast<std::size_t>(keyCode)];
}

std::optional<ModifierKey> ModifierForKeyCode(std::int64_t keyCode) {
  for (const auto& entry : kModifiers) {
    if (entry.code == keyCode) return entry.modifier;
  }
  return std::nullopt;
}

std::int64_t KeyCodeForKeyId(KeyId key) {
  for (const auto& entry : kModifiers) {
    if (entry.modifier.key == key) return entry.code;
  }
  for (const auto& pair : kKeyEventCodes) {
    if (pair.key == key) return pair.code;
  }
  for (const auto& pair : kExtendedKeyCodes) {
    if (pair.key == key) return pair.code;
  }
  return -1;
}

}  // namespace orvix::input
