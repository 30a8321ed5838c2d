// How the accessibility model's attributes are read from AT-SPI. Pure functions over what the bus
// answered for one object, so that the mapping is tested without a desktop; the D-Bus side lives
// in atspi_accessibility.cpp. The table of every attribute and its source is in README.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::linuxbackend::atspi {

// What one object told us. Each piece is fetched only when an attribute needs it.
struct Facts {
  std::optional<std::uint32_t> role;  // AtspiRole
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::map<std::string, std::string>> attributes;  // object attributes
  std::optional<std::array<std::uint32_t, 2>> states;            // AtspiStateType bit set
  std::optional<std::string> text;                               // Text interface contents (UTF-8)
  std::optional<std::string> documentUri;                        // Document interface "URI"
  std::optional<std::array<std::int32_t, 4>> extents;  // x, y, width, height on the screen
  std::optional<double> currentValue;                  // Value interface
  std::optional<std::int32_t> childCount;              // ChildCount property
  // Whether the object is editable, when that is known without its whole state set (a subtree
  // fetch asks for the editable objects of the subtree in one call).
  std::optional<bool> editable;
};

// The pieces of Facts, as flags, and the D-Bus calls that fetch them.
enum Need : unsigned {
  kNeedRole = 1u << 0,        // Accessible.GetRole
  kNeedProperties = 1u << 1,  // Properties.GetAll(Accessible): name, description, attributes
  kNeedChildren = 1u << 2,    // Accessible.GetChildren
  kNeedStates = 1u << 3,      // Accessible.GetState
  kNeedText = 1u << 4,        // Text.GetText(0, -1)
  kNeedDocument = 1u << 5,    // Document.GetAttributes
  kNeedExtents = 1u << 6,     // Component.GetExtents
  kNeedValue = 1u << 7,       // Properties.Get(Value, CurrentValue)
  kNeedParent = 1u << 8,      // the Parent property (part of kNeedProperties)
};

// Which element an attribute names, for the attributes whose value is an element or a list of
// them; the D-Bus side turns these into elements.
enum class ElementAttribute { kNone, kChildren, kParent, kWindows, kFocusedWindow, kMainWindow };

enum class ObjectKind { kApplication, kNode };

// The facts an attribute needs on this kind of object; 0 when the attribute is unknown here.
unsigned needsFor(std::string_view attribute, ObjectKind kind);
// A second round of needs once the first round's facts are known (the value of a text object
// needs its text unless its name already is its text, a check box's its states, a text object's
// role whether it is multi-line). 0 when nothing more is needed.
unsigned laterNeedsFor(std::string_view attribute, const Facts& facts);
ElementAttribute elementAttribute(std::string_view attribute, ObjectKind kind);

// The model's value of a non-element attribute from the facts fetched for it.
ax::AXError deriveAttribute(std::string_view attribute, ObjectKind kind, const Facts& facts,
                            ax::Value& out);

// The attribute names an object of this role offers (copyAttributeNames).
std::vector<std::string> attributeNames(ObjectKind kind, std::optional<std::uint32_t> role);

// Role names of the model for an AT-SPI role; multi-line text objects are text areas.
std::string_view axRole(std::uint32_t role, bool multiLine);
// The subrole, when the model has one for this object (secure and search fields).
std::optional<std::string_view> axSubrole(std::uint32_t role,
                                          const std::map<std::string, std::string>& attributes);
bool isWindowRole(std::uint32_t role);
// Web content that stands on lines of its own (paragraphs, headings, sections, list items, ...)
// rather than inside a line of text (links, fields, images, buttons).
bool isBlockRole(std::uint32_t role);
bool hasState(const std::array<std::uint32_t, 2>& states, unsigned state);

// The class attribute split on ASCII white space (empty pieces dropped).
std::vector<std::string> splitClassList(std::string_view classes);

// Attributes the D-Bus side computes itself from calls beyond Facts (text selection and caret,
// focus, text markers); needsFor gives what they need of Facts first (the role).
bool isComputedAttribute(std::string_view attribute);
// Fields whose title may come from a label (the labelled-by relation) when they have no name:
// entries, text, password text and editable web sections.
bool isLabelledField(const Facts& facts);
// Whether an object of this role may be read for text attributes: everything but the secure
// field, whose text (or the bullets standing for it) is never handed out.
bool revealsText(std::optional<std::uint32_t> role);
// The parameterized attributes an object of this role answers.
std::vector<std::string> parameterizedAttributeNames(std::optional<std::uint32_t> role);

// ---- text offsets ----
// AT-SPI counts characters (code points); the model counts UTF-16 units. `text` is the object's
// whole text as UTF-8 (invalid bytes count as one character each, as U+FFFD would).

// The number of UTF-16 units of the first `characters` characters (clamped to the text).
std::int64_t unitsForCharacters(std::string_view text, std::int64_t characters);
// Whether `text` holds a character outside the Basic Multilingual Plane (two UTF-16 units).
bool hasSupplementaryCharacters(std::string_view text);
// The number of characters that cover the first `units` UTF-16 units (clamped to the text). A
// unit count that ends inside a surrogate pair counts that character when `roundUp`, else not.
std::int64_t charactersForUnits(std::string_view text, std::int64_t units, bool roundUp);
// The characters of the text (code points).
std::int64_t characterCount(std::string_view text);
// The 0-based line that the character offset lies on (line feeds before it).
std::int64_t lineOfCharacter(std::string_view text, std::int64_t characters);
// The UTF-16 units [location, location + length) of the text as UTF-8, except that a surrogate
// pair cut by either end keeps its half as a generalised UTF-8 sequence (0xED 0xA0..0xBF ...);
// none when the range does not lie within the text.
std::optional<std::string> unitSlice(std::string_view text, std::int64_t location,
                                     std::int64_t length);
// A UTF-16 range clamped to a text of `length` units: none when it starts past the end or has a
// negative location or length.
std::optional<ax::Range> clampRange(ax::Range range, std::int64_t length);

// ---- web text markers ----
// A position in a web document: the object (bus name and path), the character offset in that
// object's text, and the document it belongs to (the text of a marker range is that document's
// flattened text). Callers hand markers back, so decoding accepts any bytes and answers none for
// anything it did not produce.
struct MarkerPosition {
  std::string bus;
  std::string document;  // object path
  std::string object;    // object path
  std::int64_t offset = 0;
  bool operator==(const MarkerPosition&) const = default;
};
std::string encodeMarker(const MarkerPosition& position);
std::optional<MarkerPosition> decodeMarker(std::string_view data);

// The character of the object replacement (U+FFFC) that web hypertext puts for each embedded
// child, as UTF-8.
inline constexpr std::string_view kEmbeddedObject = "\xEF\xBF\xBC";

}  // namespace orvix::linuxbackend::atspi
