// Stand-in input audio units, configured by the "microphone" section of the stand-in desktop file
// (format in AUDIO_FORMAT.md beside this file). A unit binds to a device of the "audio" section
// (served by SimAudioHardware) and delivers a generated tone, or silence, in slices, either from
// a delivery thread of its own that keeps real time, or, for tests, one slice at a time when the
// test calls deliver().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/audio_unit.h"

namespace orvix::sim {

class SimAudioHardware;
class SimInputUnit;
class Ticker;

class SimAudioComponents : public audio::AudioComponents {
 public:
  // Units made here read devices from `hardware`, which must outlive them.
  explicit SimAudioComponents(SimAudioHardware& hardware);
  ~SimAudioComponents() override;

  SimAudioComponents(const SimAudioComponents&) = delete;
  SimAudioComponents& operator=(const SimAudioComponents&) = delete;

  // Replaces the whole configuration with `microphoneSection` (null or absent: the defaults).
  // Running units pick up new signals, errors and slice sizes with their next slice. Entries of
  // the wrong shape are skipped and described in the returned warnings. The "authorization" key
  // belongs to SimCaptureAuthorization and is not looked at here.
  std::vector<std::string> load(const nlohmann::json& microphoneSection);

  // The one component there is (auou/ahal/appl, flags and mask 0), while the section says it is
  // available.
  audio::AudioComponent findNext(audio::AudioComponent after,
                                 const audio::ComponentDescription& description) override;
  // A SimInputUnit, or the section's "instanceError" (then `out` is empty). Units must be
  // destroyed before the desktop that made them.
  audio::OSStatus newInstance(audio::AudioComponent component,
                              std::unique_ptr<audio::AudioUnit>& out) override;

  // Manual delivery, for tests: units started after setManualDelivery(true) get no delivery
  // thread. Each deliver() then hands one slice of `frames` frames (0: the configured slice size)
  // to every started unit, synchronously on the calling thread, and answers how many units had
  // their callback called (a unit whose device is gone, or without a callback, is not).
  void setManualDelivery(bool manual);
  std::size_t deliver(std::uint32_t frames = 0);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// An input unit of the hardware-abstraction kind bound to one device of the audio section.
//
// Defaults: input disabled, output enabled (enable input with EnableIO, input scope, element 1),
// no device, no callback, MaximumFramesPerSlice 4096. Properties other than the input callback
// can only be set while the unit is not initialised, the callback only while it is not started
// (kAudioUnitErr_CannotDoInCurrentContext otherwise).
//
// Delivery calls the input callback with bus 1 and a time stamp whose sampleTime counts the frames
// delivered since start(). A unit with input disabled, without a callback, or whose device is gone
// (or has no input stream) delivers nothing; the schedule keeps going.
//
// The callback may call stop() and the property calls; it must not destroy the unit.
class SimInputUnit : public audio::AudioUnit {
 public:
  explicit SimInputUnit(std::shared_ptr<SimAudioComponents::Shared> shared);
  ~SimInputUnit() override;

  SimInputUnit(const SimInputUnit&) = delete;
  SimInputUnit& operator=(const SimInputUnit&) = delete;

  audio::OSStatus setProperty(audio::AudioUnitPropertyID id, audio::AudioUnitScope scope,
                              audio::AudioUnitElement element,
                              const audio::UnitPropertyValue& value) override;
  audio::OSStatus getProperty(audio::AudioUnitPropertyID id, audio::AudioUnitScope scope,
                              audio::AudioUnitElement element,
                              audio::UnitPropertyValue& out) override;
  // Fixes the delivery rate: the client format's, or else the device's nominal rate. Needs a
  // device that is present (kAudioUnitErr_NoConnection without one, kAudioHardwareBadDeviceError
  // when it is gone).
  // IsRunning listeners: called (on the delivering thread) when the unit stops by itself.
  audio::OSStatus addPropertyListener(audio::AudioUnitPropertyID id,
                                      audio::AudioUnitPropertyListenerProc proc,
                                      void* refCon) override;
  audio::OSStatus removePropertyListener(audio::AudioUnitPropertyID id,
                                         audio::AudioUnitPropertyListenerProc proc,
                                         void* refCon) override;
  audio::OSStatus initialize() override;
  // Stops first when started.
  audio::OSStatus uninitialize() override;
  // kAudioHardwareBadDeviceError when the device is gone at that moment.
  audio::OSStatus start() override;
  audio::OSStatus stop() override;
  // Inside the callback only (kAudioUnitErr_CannotDoInCurrentContext elsewhere). numberFrames
  // above the slice being delivered or above MaximumFramesPerSlice answers
  // kAudioUnitErr_TooManyFramesToProcess; a buffer smaller than numberFrames * 4 bytes answers
  // kAudioUnitErr_InvalidParameter. A null data pointer is set to the unit's own copy of the slice
  // (valid during the callback).
  audio::OSStatus render(std::uint32_t* ioActionFlags, const audio::AudioTimeStamp* timeStamp,
                         std::uint32_t busNumber, std::uint32_t numberFrames,
                         audio::AudioBufferList& data) override;

 private:
  friend class SimAudioComponents;

  audio::StreamBasicDescription deviceFormat() const;
  std::uint32_t sliceFramesNow() const;
  // Delivers one slice on the calling thread; true when the callback was called. Caller holds
  // mutex_.
  bool deliverSlice(std::uint32_t frames);

  std::shared_ptr<SimAudioComponents::Shared> shared_;

  // Guards everything below except delivering_. Held while the callback runs, so that stop()
  // returns only once no call is in progress; recursive because the callback may call back into
  // the unit.
  mutable std::recursive_mutex mutex_;
  std::uint32_t enableInput_ = 0;
  std::uint32_t enableOutput_ = 1;
  audio::ObjectID device_ = audio::kUnknownObject;
  std::optional<audio::StreamBasicDescription> clientFormat_;
  std::uint32_t maxFrames_ = 4096;
  audio::RenderCallbackStruct callback_;
  bool initialized_ = false;
  bool started_ = false;
  bool manual_ = false;  // how the current run is driven
  double rate_ = 0;      // fixed by initialize()

  std::vector<float> slice_;  // sized outside render(), so render() never allocates
  std::uint32_t sliceFrames_ = 0;
  audio::OSStatus renderError_ = audio::noErr;
  double phase_ = 0;
  double sampleTime_ = 0;
  std::unique_ptr<Ticker> ticker_;
  std::vector<std::pair<audio::AudioUnitPropertyListenerProc, void*>> runningListeners_;
  // The thread running the callback right now; render() is refused on any other.
  std::atomic<std::thread::id> delivering_{};
};

}  // namespace orvix::sim
