// Standard input as the helper reads it: the bytes are split into lines (at a fuzzer-chosen cut,
// to cover lines spread over two reads), and each line is handled with a recogniser that echoes
// the path it is given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/common/base64.h"
#include "protocol.h"

using namespace orvix::ocr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineSplitter splitter;
  std::vector<std::string> lines;
  splitter.feed(input.substr(0, std::min(cut, input.size())), lines);
  splitter.feed(input.substr(std::min(cut, input.size())), lines);
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));

  // The lines put back together are the input (a final line feed aside).
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::string_view expected = input;
  if (!expected.empty() && expected.back() == '\n') expected.remove_suffix(1);
  if (joined != expected) __builtin_trap();

  const std::string done = std::string(DONE) + "\n";
  for (const auto& line : lines) {
    if (line.find('\n') != std::string::npos) __builtin_trap();
    bool called = false;
    const Outcome outcome = handleLine(line, [&](const std::string& path) {
      called = true;
      return path;
    });
    if (outcome.exit != (line == "exit")) __builtin_trap();
    if (outcome.exit) {
      if (!outcome.output.empty()) __builtin_trap();
      continue;
    }
    // One base64 line, then the done line; the text is the path when one was decoded.
    const std::string& out = outcome.output;
    if (!out.ends_with(done)) __builtin_trap();
    const std::string_view answer(out.data(), out.size() - done.size());
    if (answer.empty() || answer.back() != '\n') __builtin_trap();
    const std::string_view payload = answer.substr(0, answer.size() - 1);
    if (payload.find('\n') != std::string_view::npos) __builtin_trap();
    const auto text = orvix::base64Decode(payload);
    if (!text) __builtin_trap();
    // The empty line is the probe: no recognition, no text.
    const auto path = line.empty() ? std::nullopt : decodeRequestPath(line);
    if (called != path.has_value()) __builtin_trap();
    if (path ? *text != *path : !text->empty()) __builtin_trap();
  }
  return 0;
}
