// The microphone worker's capture engine. One input unit, opened on the device the host's
// candidate names resolve to, kept running between dictations (warm). The audio thread copies
// every input slice into a ring; the worker queue drains the ring, converts to 16 kHz mono,
// quantises to 16 bits, meters levels and writes "pcm"/"level" lines, and follows device-list,
// default-device and sample-rate changes, switching devices in the middle of a dictation when
// its device goes away.
//
// Every member function except render() runs on worker() (the process's one serial queue);
// render() runs on the platform's audio thread and shares only the ring with the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_devices.h"
#include "orvix/common/serial_queue.h"
#include "orvix/platform/audio.h"
#include "orvix/platform/audio_convert.h"
#include "orvix/platform/audio_unit.h"
#include "orvix/platform/capture_authorization.h"
#include "orvix/platform/power_registry.h"
#include "sample_ring.h"

namespace orvix::mic {

// The platform services the engine uses.
struct CapturePlatform {
  audio::AudioHardware& hardware;
  audio::AudioComponents& components;
  audio::FormatConverters& converters;
  audio::CaptureAuthorization& authorization;
  power::PowerRegistry& registry;
};

// Receives every output line (without its line feed), each whole.
using LineSink = std::function<void(std::string_view line)>;

class MicCapture {
 public:
  MicCapture(CapturePlatform platform, std::int64_t chunkSamples, LineSink emit);
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  SerialQueue& worker() { return worker_; }
  // Signalled once per rendered slice; the drain thread waits on it.
  std::counting_semaphore<>& wake() { return wake_; }

  // Startup (any thread, before the unit first starts): finds and creates the input unit.
  audio::OSStatus createUnit();
  // The input callback handed to the unit; its context is the engine.
  static audio::OSStatus inputCallback(void* refCon, std::uint32_t* ioActionFlags,
                                       const audio::AudioTimeStamp* timeStamp,
                                       std::uint32_t busNumber, std::uint32_t numberFrames);
  audio::OSStatus render(std::uint32_t* ioActionFlags, const audio::AudioTimeStamp* timeStamp,
                         std::uint32_t busNumber, std::uint32_t numberFrames);

  // ---- worker queue -----------------------------------------------------------------------
  void prewarm();
  void start(std::vector<std::string> candidates);
  void stop();
  void release();
  void setCandidates(std::vector<std::string> candidates);
  void stopUnit();
  void drain();
  void convert(const audio::PCMBuffer* buffer, bool endOfStream);
  void append(float sample);
  void emitPending();
  void beginRecording(std::uint64_t at);
  void failStart(std::string_view reason);
  audio::OSStatus configure(const devices::InputDevice& device);
  audio::OSStatus startUnit(const devices::InputDevice& device);

  // Device and rate changes.
  void watchDevices();
  void watchRate(audio::ObjectID device);
  void devicesChanged();
  void rateChanged();
  void flushConverter();
  // The device a dictation lost, by uid and object: the uid stays excluded from the next choice
  // only while it is not listed as another object (a device plugged in again, or brought back by
  // a restarted sound server, is the same device).
  struct LostDevice {
    std::string uid;
    audio::ObjectID id = audio::kUnknownObject;
  };
  void switchMidPress(std::optional<LostDevice> lost, bool retryAllowed);
  void failMidPress(std::string_view reason);
  // The unit stopped running by itself (its stream ended while the device may still be there).
  void unitRunningChanged();

  // State, for tests and the process's own checks (worker queue).
  bool running() const { return running_; }
  bool recording() const { return recording_; }
  const std::optional<devices::InputDevice>& configuredDevice() const { return configuredDevice_; }
  double deviceRate() const { return deviceRate_; }
  const std::vector<std::string>& candidates() const { return candidates_; }

 private:
  void emit(std::string_view line) { emit_(line); }
  void emitChunk(const std::int16_t* samples, std::size_t count);
  void stopRunningUnit();
  // Whether the unit says it runs (true when it cannot say).
  bool unitRuns();
  static void runningListener(void* refCon, audio::AudioUnit* unit, audio::AudioUnitPropertyID id,
                              audio::AudioUnitScope scope, audio::AudioUnitElement element);

  const CapturePlatform platform_;
  devices::DeviceQueries queries_;
  const std::int64_t chunkSamples_;
  const LineSink emit_;

  std::counting_semaphore<> wake_{0};
  SampleRing ring_;
  std::vector<float> renderBuffer_;
  const audio::AudioFormat outputFormat_;
  std::unique_ptr<audio::AudioUnit> unit_;
  std::optional<devices::InputDevice> configuredDevice_;
  std::optional<std::pair<audio::ObjectID, audio::ListenerBlock>> rateListener_;
  bool activeIsAuto_ = false;
  double deviceRate_;
  std::unique_ptr<audio::FormatConverter> converter_;
  bool running_ = false;
  bool recording_ = false;
  bool awaitingFirstBuffer_ = false;
  std::uint64_t startRequestedAt_ = 0;
  std::vector<std::string> candidates_;
  std::vector<std::int16_t> pending_;
  double levelSumSquares_ = 0;
  std::int64_t levelCount_ = 0;

  // Worker-side scratch, kept between drains so that a running dictation does not allocate.
  std::vector<float> drained_;
  std::unique_ptr<audio::PCMBuffer> inputBuffer_;
  std::unique_ptr<audio::PCMBuffer> outputBuffer_;
  std::string lineBuffer_;
  std::vector<audio::ListenerBlock> systemListeners_;

  // Last, so that it is destroyed first: tasks it still runs on the way out find every other
  // member alive.
  SerialQueue worker_;
};

}  // namespace orvix::mic
