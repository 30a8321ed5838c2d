// Reading the focused field: the "context", "context-clip" and "caret" commands.
#include "handlers.h"

namespace orvix::axhelper {

namespace {

// Every section empty: what a context reading gives when there is nothing to read.
std::string emptyContextPayload() {
  std::string out = "\n\n";
  for (std::string_view marker : {SEL, SURROUND, WIN, PURPOSE, PAGEURL, FIELD, CARET})
    out.append(marker);
  return out;
}

}  // namespace

// Without a frontmost application every section is empty and the diagnostics say so. The field
// reading itself is not done yet, so with an application the sections are empty as well and there
// are no diagnostics.
ContextReading readContext(const Services& services, bool /*allowClipboard*/) {
  if (!services.workspace.frontmostApplication()) {
    return {emptyContextPayload(), services.axDebug ? "no frontmost application" : ""};
  }
  return {emptyContextPayload(), ""};
}

// Without a frontmost application (and, until the field reading is done, always): empty name and
// bundle identifier, process identifier 0, not secure, and no field or caret section.
std::string readCaret(const Services& /*services*/) {
  return "\n\n0\n0";
}

}  // namespace orvix::axhelper
