// The line protocol of orvix-ocr, without the recogniser: splitting standard input into lines,
// turning a request line into a path, and framing answers. Nothing here touches the platform, so
// the fuzzer builds it alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::ocr {

inline constexpr const char* READY = "__ORVIX_OCR_READY__";
inline constexpr const char* DONE = "__ORVIX_OCR_DONE__";

// Splits bytes into lines at each line feed (only the line feed is removed: a carriage return
// stays part of the line).
class LineSplitter {
 public:
  // Adds `bytes` and appends every line they complete to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // At end of input: the last line when it had no line feed.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  bool hasPending_ = false;
};

// The path a request line names: the line's base64 (standard alphabet, padded) decoded, when that
// gives valid UTF-8; none otherwise.
std::optional<std::string> decodeRequestPath(std::string_view line);

// The answer for a recognised text: its base64 on one line (an empty line for no text), then the
// done line.
std::string frameAnswer(std::string_view text);

struct Outcome {
  bool exit = false;   // the line was "exit": stop without writing anything
  std::string output;  // what to write otherwise
};

// Handles one input line: "exit" ends, an empty line is the liveness probe (an empty answer), and
// anything else is a request whose decoded path goes to `recognize` (a line that names no path
// answers as no text without calling it).
Outcome handleLine(std::string_view line,
                   const std::function<std::string(const std::string& path)>& recognize);

}  // namespace orvix::ocr
