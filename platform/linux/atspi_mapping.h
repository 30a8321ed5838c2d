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
bool hasState(const std::array<std::uint32_t, 2>& states, unsigned state);

// The class attribute split on ASCII white space (empty pieces dropped).
std::vector<std::string> splitClassList(std::string_view classes);

}  // namespace orvix::linuxbackend::atspi
