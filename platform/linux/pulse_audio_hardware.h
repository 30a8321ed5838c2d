// Audio hardware on Linux through the PulseAudio sound server: the system object, one device
// object per source (input) and per sink (output), monitor sources left out, each device with one
// stream object, and one process object per client process with streams. Every read asks the
// server (one round trip); listeners are driven by the server's change events. The mapping is
// described in README.md beside this file.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "linux/pulse_connection.h"
#include "linux/pulse_device_model.h"
#include "linux/pulse_duck.h"
#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio.h"
#include "src/property_listeners.h"

namespace orvix::linuxbackend {

class PulseAudioHardware : public audio::AudioHardware {
 public:
  // On the process's shared connection.
  PulseAudioHardware();
  explicit PulseAudioHardware(std::shared_ptr<PulseConnection> connection);
  ~PulseAudioHardware() override;

  // Ducks the playback streams of other processes on a sink (PulseDucker); this process's own
  // streams are those whose application.process.id is getpid().
  audio::DuckFunction lookUpAudioDeviceDuck() override;

  PulseAudioHardware(const PulseAudioHardware&) = delete;
  PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

  // Reads answer kAudioHardwareNotRunningError for the system object and
  // kAudioHardwareBadObjectError for devices while the server cannot be reached.
  audio::OSStatus getPropertyDataSize(audio::ObjectID object, const audio::PropertyAddress& address,
                                      std::uint32_t& size) override;
  audio::OSStatus getPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  audio::PropertyData& out) override;
  bool hasProperty(audio::ObjectID object, const audio::PropertyAddress& address) override;
  // Only 'mute' on a device's own side is settable (UInt32, zero or not; other data
  // kAudioHardwareBadPropertySizeError); setPropertyData answers
  // kAudioHardwareIllegalOperationError for every other property that exists.
  audio::OSStatus isPropertySettable(audio::ObjectID object, const audio::PropertyAddress& address,
                                     bool& settable) override;
  audio::OSStatus setPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  const audio::PropertyData& data) override;
  // The system object accepts listeners even while the server is away; other objects must exist.
  // Each change the server reports is compared with the state seen before, and every listener
  // whose addresses changed gets one call on its queue with those addresses. A change made after
  // this returns is reported. Registering the same listener twice keeps one registration.
  audio::OSStatus addPropertyListener(audio::ObjectID object, const audio::PropertyAddress& address,
                                      orvix::SerialQueue& queue,
                                      audio::ListenerBlock block) override;
  // After this returns the block is not started again for this registration.
  audio::OSStatus removePropertyListener(audio::ObjectID object,
                                         const audio::PropertyAddress& address,
                                         orvix::SerialQueue& queue,
                                         const audio::ListenerBlock& block) override;

 private:
  using State = std::map<audio::ObjectID, PropertyTable>;
  using Changes = audio::PropertyListeners::Changes;

  // The current properties of one object, or the status that stands for all of them.
  audio::OSStatus tableFor(audio::ObjectID object, PropertyTable& out);
  // On the worker: reads the whole state, compares it with the last one and notifies.
  void refresh();

  const std::shared_ptr<PulseConnection> connection_;
  const std::shared_ptr<PulseDucker> ducker_;
  int changeHandler_ = 0;

  audio::PropertyListeners listeners_;

  // Worker-only state.
  State observed_;
  bool haveObserved_ = false;
  bool retryScheduled_ = false;
  std::atomic<bool> refreshPending_{false};

  // Last member: destroyed first, so that its remaining tasks still see everything above.
  SerialQueue worker_{"pulse-events"};
};

}  // namespace orvix::linuxbackend
