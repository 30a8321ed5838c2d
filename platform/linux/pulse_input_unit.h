// The input unit on Linux: one record stream on a sound-server source. findNext() knows one
// component, the hardware input/output unit ('auou' / 'ahal' / 'appl'); its instances record from
// the source given as CurrentDevice (an object id of PulseAudioHardware on the same connection).
//
// The stream asks for the client format itself (mono float32 at the source's own rate, so the
// server neither resamples nor converts anything but the sample type and channel mix) and for
// about 10 ms per fragment. Each fragment the server delivers is handed to the input callback in
// slices of at most MaximumFramesPerSlice frames, on the connection's main-loop thread; render()
// copies the slice being delivered. Inside the input callback only render() may be called.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "linux/pulse_connection.h"
#include "orvix/platform/audio_unit.h"

struct pa_stream;

namespace orvix::linuxbackend {

class PulseAudioComponents : public audio::AudioComponents {
 public:
  // Units made here use the process's shared connection.
  PulseAudioComponents();
  explicit PulseAudioComponents(std::shared_ptr<PulseConnection> connection);

  // Zero fields of the description match anything, as on macOS.
  audio::AudioComponent findNext(audio::AudioComponent after,
                                 const audio::ComponentDescription& description) override;
  // kAudioUnitErr_InvalidParameter for a handle this object did not hand out.
  audio::OSStatus newInstance(audio::AudioComponent component,
                              std::unique_ptr<audio::AudioUnit>& out) override;

 private:
  std::shared_ptr<PulseConnection> connection_;
};

class PulseInputUnit : public audio::AudioUnit {
 public:
  explicit PulseInputUnit(std::shared_ptr<PulseConnection> connection);
  // Stops first; must not run inside the input callback.
  ~PulseInputUnit() override;

  PulseInputUnit(const PulseInputUnit&) = delete;
  PulseInputUnit& operator=(const PulseInputUnit&) = delete;

  // Properties: CurrentDevice (global 0, an input device's id; '!dev' for anything else),
  // StreamFormat (input 1: the device side, read only; output 1: the client side, which must be
  // mono 32-bit float at the device's rate, else kAudioUnitErr_FormatNotSupported),
  // MaximumFramesPerSlice (global 0, default 4096), SetInputCallback (global 0) and EnableIO
  // (input 1 on, output 0 off; the output side cannot be enabled). Changing any of them while
  // running answers kAudioUnitErr_CannotDoInCurrentContext.
  audio::OSStatus setProperty(audio::AudioUnitPropertyID id, audio::AudioUnitScope scope,
                              audio::AudioUnitElement element,
                              const audio::UnitPropertyValue& value) override;
  audio::OSStatus getProperty(audio::AudioUnitPropertyID id, audio::AudioUnitScope scope,
                              audio::AudioUnitElement element,
                              audio::UnitPropertyValue& out) override;
  // Checks that the device is there and that the client format matches it.
  // IsRunning listeners: called on the main-loop thread when the server ends the running stream
  // by itself (the source went away, the stream was killed, the server died).
  audio::OSStatus addPropertyListener(audio::AudioUnitPropertyID id,
                                      audio::AudioUnitPropertyListenerProc proc,
                                      void* refCon) override;
  audio::OSStatus removePropertyListener(audio::AudioUnitPropertyID id,
                                         audio::AudioUnitPropertyListenerProc proc,
                                         void* refCon) override;
  audio::OSStatus initialize() override;
  audio::OSStatus uninitialize() override;
  // Opens the record stream and waits until the server has it running. Errors: '!dev' when the
  // source is gone, kAudioHardwareNotRunningError when the server cannot be reached,
  // kAudioHardwareUnspecifiedError for anything else the server refuses.
  audio::OSStatus start() override;
  // Closes the stream; no input callback runs once this returns.
  audio::OSStatus stop() override;
  audio::OSStatus render(std::uint32_t* ioActionFlags, const audio::AudioTimeStamp* timeStamp,
                         std::uint32_t busNumber, std::uint32_t numberFrames,
                         audio::AudioBufferList& data) override;

 private:
  static void readCallback(pa_stream* stream, std::size_t bytes, void* self);
  static void stateCallback(pa_stream* stream, void* self);
  void deliver(const float* samples, std::uint32_t frames);
  void closeStream();
  bool onAudioThread() const;
  audio::OSStatus currentSource(std::optional<PulseDevice>& out);

  const std::shared_ptr<PulseConnection> connection_;

  // Configuration; never taken on the audio thread.
  std::mutex mutex_;
  audio::ObjectID device_ = audio::kUnknownObject;
  std::optional<audio::StreamBasicDescription> clientFormat_;
  std::uint32_t maxFrames_ = 4096;
  audio::RenderCallbackStruct callback_;
  std::uint32_t inputEnabled_ = 1;
  bool initialized_ = false;
  bool running_ = false;

  // IsRunning listeners; held while they are called.
  std::mutex listenersMutex_;
  std::vector<std::pair<audio::AudioUnitPropertyListenerProc, void*>> listeners_;

  // The running stream; changed under the main-loop lock and used on the main-loop thread.
  pa_stream* stream_ = nullptr;
  // The stream was ready and the server has ended it since.
  bool streamReady_ = false;
  std::atomic<bool> streamEnded_{false};
  audio::RenderCallbackStruct activeCallback_;
  std::uint32_t activeMaxFrames_ = 0;
  double activeRate_ = 0;
  double sampleTime_ = 0;
  // The capture clock: frames of the stream so far (holes included) and the capture time (ns)
  // of its first frame.
  double streamFrames_ = 0;
  bool anchored_ = false;
  double anchorNs_ = 0;
  double lastEndNs_ = 0;
  double lastStampNs_ = 0;
  // The slice being delivered (valid while inputProc runs).
  const float* slice_ = nullptr;
  std::uint32_t sliceFrames_ = 0;
};

}  // namespace orvix::linuxbackend
