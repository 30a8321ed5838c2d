#include "linux/pulse_duck.h"

#include <pulse/def.h>
#include <pulse/volume.h>

#include <cmath>
#include <utility>

#include "linux/pulse_errors.h"

namespace orvix::linuxbackend {

using audio::kAudioHardwareBadObjectError;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;

namespace {

const PulseStream* findPlayback(const PulseSnapshot& snapshot, std::uint32_t index) {
  for (const auto& s : snapshot.playbacks) {
    if (s.index == index) return &s;
  }
  return nullptr;
}

// A stream that vanished between listing and changing it needs no change.
bool gone(int error) {
  return error == PA_ERR_NOENTITY || error == PA_ERR_KILLED;
}

}  // namespace

PulseDucker::PulseDucker(std::shared_ptr<PulseConnection> connection, pid_t ownPid)
    : connection_(std::move(connection)), ownPid_(std::to_string(ownPid)) {}

audio::DuckFunction PulseDucker::function() {
  return [self = shared_from_this()](ObjectID device, float level, float ramp) {
    return self->duck(device, level, ramp);
  };
}

OSStatus PulseDucker::duck(ObjectID device, float level, float /*rampSeconds*/) {
  if (std::isnan(level)) return audio::kAudioHardwareIllegalOperationError;
  // One call at a time, so that two calls never both take a ducked volume for the original.
  std::lock_guard lock(mutex_);

  PulseSnapshot snapshot;
  if (const int error = connection_->fetchSnapshot(snapshot)) return statusForPulseError(error);
  const PulseDevice* sink = nullptr;
  for (const auto& d : snapshot.sinks) {
    if (d.id == device) sink = &d;
  }
  if (!sink) {
    // Not a sink of this connection (a source, an id from before the server restarted, a sink
    // that went away): whatever was remembered for it cannot be put back.
    ducked_.erase(device);
    return kAudioHardwareBadObjectError;
  }

  Volumes& before = ducked_[device];
  if (!(level < 1.0f)) {
    const OSStatus status = restoreLocked(before, snapshot);
    ducked_.erase(device);
    return status;
  }

  // Forget streams that ended.
  for (auto it = before.begin(); it != before.end();) {
    it = findPlayback(snapshot, it->first) ? std::next(it) : before.erase(it);
  }
  const pa_volume_t factor = pa_sw_volume_from_linear(std::max(0.0, static_cast<double>(level)));
  OSStatus status = noErr;
  for (const auto& stream : snapshot.playbacks) {
    if (stream.device != sink->index || !stream.volumeWritable) continue;
    if (stream.processId == ownPid_) continue;
    const auto remembered = before.find(stream.index);
    const std::vector<std::uint32_t>& original =
        remembered != before.end() ? remembered->second : stream.volume;
    if (original.size() != stream.volume.size()) continue;
    std::vector<std::uint32_t> lowered(original.size());
    for (std::size_t c = 0; c < original.size(); ++c)
      lowered[c] = pa_sw_volume_multiply(original[c], factor);
    const int error = connection_->setPlaybackVolume(stream.index, lowered);
    if (error == 0) {
      if (remembered == before.end()) before.emplace(stream.index, stream.volume);
    } else if (!gone(error) && status == noErr) {
      status = statusForPulseError(error);
    }
  }
  if (before.empty()) ducked_.erase(device);
  return status;
}

OSStatus PulseDucker::restoreLocked(Volumes& before, const PulseSnapshot& snapshot) {
  OSStatus status = noErr;
  for (const auto& [index, volume] : before) {
    // Wherever the stream plays now: the volume was ours to change.
    if (!findPlayback(snapshot, index)) continue;
    const int error = connection_->setPlaybackVolume(index, volume);
    if (error != 0 && !gone(error) && status == noErr) status = statusForPulseError(error);
  }
  return status;
}

}  // namespace orvix::linuxbackend
