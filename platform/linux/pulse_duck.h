// Ducking on the sound server: lowering the playback streams of other processes on one sink and
// putting their volumes back afterwards. The rules are described in README.md beside this file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "linux/pulse_connection.h"
#include "orvix/platform/audio.h"

namespace orvix::linuxbackend {

class PulseDucker : public std::enable_shared_from_this<PulseDucker> {
 public:
  // `ownPid`: the process whose streams are never ducked (this one, unless a test says
  // otherwise).
  PulseDucker(std::shared_ptr<PulseConnection> connection, pid_t ownPid);

  // The sink with object id `device`: a level below 1 sets every playback stream of another
  // process on it to `level` times (in amplitude) the volume it had before the first duck call
  // that reached it; a level of 1 or more puts back the volumes remembered for that sink and
  // forgets them. The ramp is not followed: changes apply at once. Answers noErr,
  // kAudioHardwareBadObjectError for anything but a sink of the current connection,
  // kAudioHardwareIllegalOperationError for a NaN level, kAudioHardwareNotRunningError when the
  // server cannot be reached.
  audio::OSStatus duck(audio::ObjectID device, float level, float rampSeconds);

  // A function calling duck(); it keeps this ducker (and what it remembers) alive. Needs the
  // ducker to be owned by a shared_ptr.
  audio::DuckFunction function();

 private:
  // The volumes streams had before they were ducked, by sink input index.
  using Volumes = std::map<std::uint32_t, std::vector<std::uint32_t>>;

  audio::OSStatus restoreLocked(Volumes& before, const PulseSnapshot& snapshot);

  const std::shared_ptr<PulseConnection> connection_;
  const std::string ownPid_;
  std::mutex mutex_;
  std::map<audio::ObjectID, Volumes> ducked_;  // by sink object id
};

}  // namespace orvix::linuxbackend
