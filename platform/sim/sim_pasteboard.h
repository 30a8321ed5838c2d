// The general pasteboard of the stand-in desktop. It lives in the process: the first desktop
// version with a "pasteboard" section seeds it (format in README.md beside this file), and from
// then on only the Pasteboard interface and the stand-in applications' simulated copies change it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/pasteboard.h"

namespace orvix::sim {

class SimPasteboard : public pb::Pasteboard {
 public:
  // Seeds the pasteboard from the section the first time one is given (null or absent: ignored);
  // returns the warnings about it. Later sections are ignored.
  std::vector<std::string> load(const nlohmann::json& section);

  std::int64_t changeCount() override;
  std::vector<pb::PasteboardItem> items() override;
  std::int64_t clearContents() override;
  // Clears as clearContents() does and records `currentHostOnly` (see preparations()).
  std::int64_t prepareForNewContents(bool currentHostOnly) override;
  bool writeItems(const std::vector<pb::PasteboardItem>& items) override;

  // What an application's copy does: takes ownership and writes `text` as plain text.
  void copyText(std::string_view text);

  // The currentHostOnly flag of every prepareForNewContents() so far, in order (for tests).
  std::vector<bool> preparations();

 private:
  std::mutex mutex_;
  bool seeded_ = false;
  std::int64_t changeCount_ = 0;
  std::vector<pb::PasteboardItem> items_;
  std::vector<bool> preparations_;
};

}  // namespace orvix::sim
