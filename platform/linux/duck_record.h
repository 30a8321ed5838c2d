// The record a ducking process leaves in the user's runtime folder: which playback streams it
// lowered, on which server instance, and the volumes they had before. A process that finds the
// record of an owner that is no longer alive puts those volumes back. This file holds the record's
// format and the decisions about it; duck_record_store.h reads and writes the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/pulse_connection.h"

namespace orvix::linuxbackend {

// A record file larger than this is not read.
inline constexpr std::size_t kDuckRecordMaxBytes = 256 * 1024;
// A record naming more streams than this is refused.
inline constexpr std::size_t kDuckRecordMaxStreams = 1024;
// A process id or binary name longer than this is refused.
inline constexpr std::size_t kDuckRecordMaxText = 1024;
inline constexpr int kDuckRecordVersion = 1;

// One lowered stream: who it is and the volume to put back.
struct DuckedStream {
  std::uint32_t index = 0;                   // sink input index on the record's server
  std::optional<std::string> processId;      // application.process.id when lowered
  std::optional<std::string> processBinary;  // application.process.binary when lowered
  std::vector<std::uint32_t> volume;         // the original, one pa_volume_t per channel

  friend bool operator==(const DuckedStream&, const DuckedStream&) = default;
};

struct DuckRecord {
  // The owner: its pid and its start time (field 22 of /proc/<pid>/stat), so that another
  // process that gets the same pid later is not taken for it.
  std::int32_t ownerPid = 0;
  std::uint64_t ownerStart = 0;
  std::uint32_t serverCookie = 0;  // the server instance the indexes belong to
  std::vector<DuckedStream> streams;

  friend bool operator==(const DuckRecord&, const DuckRecord&) = default;
};

// The record as one line of JSON.
std::string serializeDuckRecord(const DuckRecord& record);
// The record in `text`; none for anything that is not a well-formed record of this version
// within the bounds above.
std::optional<DuckRecord> parseDuckRecord(std::string_view text);

// The start time (field 22) in the contents of a /proc/<pid>/stat file; none when the text is not
// one.
std::optional<std::uint64_t> startTimeFromStat(std::string_view stat);

// Text as a record holds it: invalid UTF-8 sequences replaced, so that a stream's identity
// compares equal before and after a round trip through the record.
std::string recordText(std::string_view text);

// The identity of a playback stream as a record keeps it.
DuckedStream duckedStreamFrom(const PulseStream& stream, std::vector<std::uint32_t> original);
// Whether `live` is the stream the record remembers: same index, same process id and binary, and
// as many channels. (Same server instance is checked by the caller.)
bool sameStream(const DuckedStream& remembered, const PulseStream& live);

// What to do with a record found in the folder, given what is known now.
struct RecordPlan {
  // False: leave the record alone (its owner is alive, or it belongs to another server
  // instance). True: put back `restores` and remove the record.
  bool act = false;
  std::vector<DuckedStream> restores;  // the remembered streams that still exist
};
// `ownerStartNow`: the start time of the process that has the record's pid now, none when no
// process has it. `cookie`, `playbacks`: the server this process is connected to.
RecordPlan planRecord(const DuckRecord& record, std::optional<std::uint64_t> ownerStartNow,
                      std::uint32_t cookie, const std::vector<PulseStream>& playbacks);

}  // namespace orvix::linuxbackend
