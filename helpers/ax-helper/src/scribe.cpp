// The focused field as a document: "scribe-snapshot" and "scribe-select-range".
#include "handlers.h"

namespace orvix::axhelper {

std::optional<Element> focusedElement(const Services& services) {
  auto front = services.workspace.frontmostApplication();
  if (!front) return std::nullopt;
  const Element application = services.accessibility.createApplication(front->pid);
  enableManualAccessibility(application);
  if (auto element = axElement(services.accessibility.createSystemWide(), "AXFocusedUIElement"))
    return element;
  return axElement(application, "AXFocusedUIElement");
}

// The snapshot without a frontmost application; the element reading is not written yet, so this is
// the answer in every case for now.
std::string scribeSnapshot(const Services& /*services*/) {
  return std::string(JSON_FAILURE_REPLY);
}

// The answer when there is no focused element to move the selection in; given in every case until
// the selection change is written.
std::string scribeSelectRange(const Services& /*services*/, std::string_view /*line*/) {
  return R"({"ok":false,"reason":"no-focus"})";
}

}  // namespace orvix::axhelper
