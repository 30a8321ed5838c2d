// The copy that "context-clip" makes, on the desktop of $DISPLAY, for the tests: posts the copy
// chord to the focused window, waits for the clipboard to change owner, reads the copied text and
// puts back what the clipboard held before.
//
//   orvix_clip_probe copy   prints {"copied": text, "before": items} and then keeps serving the
//                           restored clipboard until its standard input ends
//   orvix_clip_probe read   prints the clipboard's items as another client reads them
//
// Items are printed as a list of {type: data as text}.
#include <unistd.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "handlers.h"
#include "orvix/platform/platform.h"

namespace {

using namespace orvix;

nlohmann::json describe(const std::vector<pb::PasteboardItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json types = nlohmann::json::object();
    for (const auto& [type, data] : item.types)
      types[type] = std::string(data.begin(), data.end());
    out.push_back(std::move(types));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto& pasteboard = platform::generalPasteboard();
  if (mode == "read") {
    std::cout << describe(pasteboard.items())
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << std::endl;
    return 0;
  }
  if (mode != "copy") {
    std::cerr << "usage: orvix_clip_probe copy|read\n";
    return 2;
  }
  axhelper::Services services{
      .accessibility = platform::accessibility(),
      .workspace = platform::workspace(),
      .pasteboard = pasteboard,
      .eventPosting = platform::eventPosting(),
      .audio = []() -> audio::AudioHardware& { return platform::audioHardware(); },
      .axDebug = false,
      .responsiblePid = {},
  };
  const auto before = describe(pasteboard.items());
  const std::string copied = axhelper::clipboardSelectedText(services);
  const nlohmann::json out = {{"copied", copied}, {"before", before}};
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  // Our process now owns what was put back: serve it until the test has read it.
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
