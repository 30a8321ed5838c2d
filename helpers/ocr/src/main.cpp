// orvix-ocr: recognises the text of image files. Each line on standard input is the base64 of a
// file path; each answer is the base64 of the text found (one line) and a done line. Ends on
// "exit" or at end of input; writes nothing to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "orvix/common/log.h"
#include "orvix/platform/text_recognition.h"
#include "protocol.h"
#include "recognize.h"

namespace {

using namespace orvix::ocr;

// Handles one line; false when the process should end.
bool serve(const std::string& line, orvix::textrec::TextRecognition& recognition) {
  // Everything one image takes (decoded pixels, results) is released before the next line.
  const Outcome outcome = handleLine(
      line, [&recognition](const std::string& path) { return recognize(recognition, path); });
  if (outcome.exit) return false;
  orvix::writeAll(STDOUT_FILENO, outcome.output);
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The engine loads once, before the helper says it can serve.
  auto& recognition = orvix::textrec::textRecognition();
  orvix::writeAll(STDOUT_FILENO, std::string(READY) + "\n");

  LineSplitter splitter;
  std::vector<std::string> lines;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.clear();
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
    for (const auto& line : lines) {
      if (!serve(line, recognition)) return 0;
    }
  }
  if (auto last = splitter.finish()) serve(*last, recognition);
  return 0;
}
