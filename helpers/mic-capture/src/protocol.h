// The microphone worker's wire protocol: its command line, the command lines it reads and the
// lines it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::mic {

inline constexpr const char* READY = "__ORVIX_MIC_READY__";
inline constexpr std::int64_t DEFAULT_CHUNK_SAMPLES = 480;  // 30 ms at 16 kHz
inline constexpr std::int64_t MIN_CHUNK_SAMPLES = 160;
inline constexpr std::int64_t MAX_CHUNK_SAMPLES = 4096;
inline constexpr std::int64_t LEVEL_WINDOW = 512;  // 32 ms at 16 kHz
inline constexpr double OUTPUT_RATE = 16000.0;
inline constexpr std::uint32_t MAX_FRAMES_PER_SLICE = 8192;
inline constexpr std::int64_t RING_CAPACITY = 768000;  // 16 s at 48 kHz
inline constexpr std::int64_t RECOVERY_RETRY_MS = 200;

// The value after the first "--chunk-samples" (argv[0] included in the search) when it is a
// decimal integer from 160 to 4096 (an optional sign, digits only), else 480.
std::int64_t chunkSamplesFromArguments(const std::vector<std::string>& arguments);

// A candidate list: strict base64 of a UTF-8 JSON array whose elements are all strings.
// Absent on any failure.
std::optional<std::vector<std::string>> decodeCandidates(std::string_view text);

// One command line, split after leading spaces into the word (up to the next space) and the
// argument (everything after that one space, verbatim; absent when the line has no space after
// the word).
struct CommandLine {
  std::string_view word;
  std::optional<std::string_view> argument;
};
CommandLine splitCommand(std::string_view line);

// base64 of the text's bytes.
std::string base64(std::string_view text);

}  // namespace orvix::mic
