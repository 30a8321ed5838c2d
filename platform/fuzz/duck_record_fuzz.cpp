// The ducking record left in the user's runtime folder (any process of the user may have written
// it) and the /proc/<pid>/stat text its owner check reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linux/duck_record.h"

using namespace orvix::linuxbackend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)startTimeFromStat(input);
  const auto record = parseDuckRecord(input);
  if (!record) return 0;
  if (record->streams.size() > kDuckRecordMaxStreams || record->ownerPid <= 0) __builtin_trap();
  // What was read is written back the same.
  if (parseDuckRecord(serializeDuckRecord(*record)) != record) __builtin_trap();
  return 0;
}
