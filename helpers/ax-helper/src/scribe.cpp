// The focused field as a document: "scribe-snapshot" and "scribe-select-range".
#include "handlers.h"

namespace orvix::axhelper {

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
