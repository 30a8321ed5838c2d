// The helper's wire protocol, free of any platform service: the process-wide constants, matching a
// command line to its command, and framing replies. The fuzzer builds this file on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::axhelper {

// Sentinels.
inline constexpr std::string_view READY = "__ORVIX_AX_READY__";
inline constexpr std::string_view DONE = "__ORVIX_AX_DONE__";
inline constexpr std::string_view TRUST = "__ORVIX_AX_TRUST__";
inline constexpr std::string_view DIAG = "__ORVIX_AX_DIAG__";

// Section markers of the context and caret payloads.
inline constexpr std::string_view SEL = "<<<ORVIX_SEL>>>";
inline constexpr std::string_view SURROUND = "<<<ORVIX_SURROUND>>>";
inline constexpr std::string_view WIN = "<<<ORVIX_WIN>>>";
inline constexpr std::string_view PURPOSE = "<<<ORVIX_PURPOSE>>>";
inline constexpr std::string_view PAGEURL = "<<<ORVIX_URL>>>";
inline constexpr std::string_view FIELD = "<<<ORVIX_FIELD>>>";
inline constexpr std::string_view CARET = "<<<ORVIX_CARET>>>";

// Diagnostics are on when this variable is present, whatever its value (also when empty).
inline constexpr const char* AX_DEBUG_VARIABLE = "ORVIX_AX_DEBUG";

// Text limits, in characters (extended grapheme clusters) unless a reader says UTF-16 units.
inline constexpr std::int64_t FIELD_LABEL_MAX = 512;
inline constexpr std::int64_t TEXT_MAX = 2000;
inline constexpr std::int64_t WINDOW_TEXT_MAX = 4000;
inline constexpr std::int64_t SURROUND_SIDE = 1000;
inline constexpr std::int64_t TEXT_BEFORE_CARET_READ = 400;
inline constexpr std::int64_t TEXT_AFTER_CARET_READ = 40;
inline constexpr std::int64_t CARET_VALUE_FALLBACK_MAX = 200000;
inline constexpr std::int64_t MAX_TRAVERSAL_NODES = 600;
inline constexpr std::int64_t MAX_TRAVERSAL_DEPTH = 16;
inline constexpr std::int64_t WEB_AREA_FLAT_TEXT_FLOOR = 200;
inline constexpr std::int64_t URL_MAX = 512;

// Browsers whose page address "identity" reports (exact bundle identifiers).
inline constexpr std::string_view IDENTITY_URL_BUNDLE_IDS[] = {
    "com.apple.Safari", "com.google.Chrome", "com.microsoft.edgemac", "com.brave.Browser",
    "company.thebrowser.Browser"};
bool isIdentityUrlBrowser(std::string_view bundleId);

// Call checks.
inline constexpr std::string_view SLACK_HUDDLE_BUNDLE_ID = "com.tinyspeck.slackmacgap";
inline constexpr std::int64_t SLACK_HUDDLE_MAX_DEPTH = 20;
inline constexpr std::int64_t SLACK_HUDDLE_MAX_NODES = 4000;
inline constexpr std::string_view TEAMS_HANGUP_DOM_ID = "hangup-button";
inline constexpr std::int64_t TEAMS_CALL_MAX_DEPTH = 40;
inline constexpr std::int64_t TEAMS_CALL_MAX_NODES = 6000;

// Fixed replies.
inline constexpr std::string_view EMPTY_CONTEXT_REPLY =
    "\n\n<<<ORVIX_SEL>>><<<ORVIX_SURROUND>>><<<ORVIX_WIN>>><<<ORVIX_PURPOSE>>>";
inline constexpr std::string_view VERIFY_ARM_REPLY = R"({"armed":false})";
inline constexpr std::string_view VERIFY_POLL_REPLY =
    R"({"armed":false,"changed":false,"text":"","app":""})";
inline constexpr std::string_view VERIFY_DISARM_REPLY = R"({"ok":true})";
// What a JSON-producing command answers when its object cannot be serialised.
inline constexpr std::string_view JSON_FAILURE_REPLY = R"({"ok":false})";

enum class Command {
  ScribeSelectRange,
  Exit,
  Context,
  ContextClip,
  Caret,
  Identity,
  ScribeSnapshot,
  WebAreaProbe,
  VerifyArm,
  VerifyPoll,
  VerifyDisarm,
  SlackHuddleCheck,
  SlackHuddleAnyWindow,
  TeamsCallCheck,
  MicHolders,
  Unknown,
};

// The command a line (without its line end) asks for. Words match the whole line exactly and
// case-sensitively; only "scribe-select-range " (with its blank) is a prefix. Anything else,
// including an empty line, is Unknown.
Command matchCommand(std::string_view line);

// One framed reply: the payload's bytes as one base64 line, then the done line.
std::string frameReply(std::string_view payload);
// A context reply: the diagnostics line first when debugging is on and there is something to say.
std::string frameContextReply(std::string_view payload, std::string_view diagnostics, bool debug);

struct ContextReading {
  std::string payload;
  std::string diagnostics;  // empty unless debugging is on
};

// What each command computes. The dispatcher only frames their answers.
struct Handlers {
  std::function<std::string(std::string_view line)> scribeSelectRange;
  std::function<ContextReading(bool allowClipboard)> readContext;
  std::function<std::string()> readCaret;
  std::function<std::string()> readIdentity;
  std::function<std::string()> scribeSnapshot;
  std::function<std::string()> probeWebArea;
  std::function<std::string()> slackHuddleActive;
  std::function<std::string()> slackHuddleInAnyWindow;
  std::function<std::string()> teamsCallActive;
  std::function<std::string()> micHolders;
};

struct Outcome {
  bool exit = false;   // "exit": end the process now, writing nothing
  std::string output;  // the bytes to write otherwise (two or three whole lines)
};

// The start and length of a "scribe-select-range <start> <length>" line, in UTF-16 units: the line
// split at blanks (empty words dropped), the second and third words each a decimal integer with an
// optional sign that fits in 64 bits and is not negative; words after the third are ignored. None
// when the line does not have them.
struct SelectRangeArguments {
  std::int64_t start = 0;
  std::int64_t length = 0;
};
std::optional<SelectRangeArguments> parseSelectRangeArguments(std::string_view line);

// Runs the handler of the line's command and frames its answer.
Outcome handleCommand(std::string_view line, const Handlers& handlers, bool debug);

}  // namespace orvix::axhelper
