// The media remote's line protocol, without any platform dependency: command words, whole-line
// reading, the excluded-bundles list and the answer lines.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvix::media {

inline constexpr std::string_view READY = "__ORVIX_MEDIA_READY__";
inline constexpr std::string_view DONE = "__ORVIX_MEDIA_DONE__";
inline constexpr std::string_view UNAVAILABLE = "orvix-media-remote: MediaRemote unavailable";
inline constexpr const char* EXCLUDED_VARIABLE = "ORVIX_MEDIA_EXCLUDED_BUNDLES";
// The longest command line, in bytes (without its line feed).
inline constexpr std::size_t COMMAND_MAX = 63;

enum class Command { Pause, Resume, Exit, Unknown };

// The command of one line (without its line feed). The line is cut at its first carriage return
// or line feed; a line longer than COMMAND_MAX is no command, and neither is anything that is not
// one of the words exactly (case and blanks count).
Command matchCommand(std::string_view line, bool overlong = false);

// Splits bytes into lines at line feeds, keeping at most COMMAND_MAX + 1 bytes of each line: a
// longer line is still one line (marked overlong), however long it is, so that it gets one answer.
class LineSplitter {
 public:
  struct Line {
    std::string text;  // its first bytes, up to COMMAND_MAX + 1 of them
    bool overlong = false;
  };
  // Takes more bytes; whole lines become available through next().
  void feed(std::string_view bytes);
  // The next whole line, if one has ended.
  std::optional<Line> next();
  // At end of input: the unterminated last line, if any bytes of it arrived.
  std::optional<Line> finish();

 private:
  std::string current_;
  bool overlong_ = false;
  bool started_ = false;
  std::deque<Line> ready_;
};

// Reads lines from a file descriptor (not owned) through a LineSplitter. Returns none at end of
// input (read errors other than EINTR count as end of input).
class CommandReader {
 public:
  explicit CommandReader(int fd) : fd_(fd) {}
  std::optional<LineSplitter::Line> next();

 private:
  int fd_;
  LineSplitter splitter_;
  bool eof_ = false;
};

// The excluded bundle identifiers from the variable's value: entries separated by line feeds,
// trimmed of white space, empty ones dropped, the rest lower-cased.
std::set<std::string> parseExcludedBundles(std::string_view value);
// Lower-cases a bundle identifier the way the excluded list is lower-cased.
std::string lowerBundle(std::string_view bundle);

// Status words.
inline constexpr std::string_view PAUSED = "paused";
inline constexpr std::string_view NOT_PLAYING = "not-playing";
inline constexpr std::string_view EXCLUDED = "excluded";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::string_view UNKNOWN = "unknown";
inline constexpr std::string_view UNKNOWN_COMMAND = "unknown-command";
inline constexpr std::string_view RESUMED = "resumed";
inline constexpr std::string_view ALREADY_PLAYING = "already-playing";
inline constexpr std::string_view CHANGED_APP = "changed-app";
inline constexpr std::string_view NOTHING_PAUSED = "nothing-paused";

struct Result {
  std::string_view status;
  std::optional<std::string> bundleId;
  bool operator==(const Result&) const = default;
};

// The answer to write: the base64 of the compact JSON of the result ({"result": ..., and
// "bundleId": ... when known and non-empty}) or an empty line when that fails, then the done line;
// each line ends with a line feed.
std::string answerLines(const Result& result);

}  // namespace orvix::media
