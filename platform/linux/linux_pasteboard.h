// The general pasteboard on Linux: not provided yet. It answers as a pasteboard nobody can own
// would: change count 0, no items, clearContents() changes nothing, and writes are refused.
#pragma once

#include "orvix/platform/pasteboard.h"

namespace orvix::linuxbackend {

class UnavailablePasteboard : public pb::Pasteboard {
 public:
  std::int64_t changeCount() override { return 0; }
  std::vector<pb::PasteboardItem> items() override { return {}; }
  std::int64_t clearContents() override { return 0; }
  bool writeItems(const std::vector<pb::PasteboardItem>&) override { return false; }
};

}  // namespace orvix::linuxbackend
