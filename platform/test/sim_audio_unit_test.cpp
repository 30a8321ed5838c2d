#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvix/platform/audio_unit.h"
#include "orvix/platform/capture_authorization.h"
#include "sim/sim_audio_unit.h"
#include "sim/sim_capture_authorization.h"
#include "sim/sim_desktop.h"

namespace orvix::audio {
namespace {

using nlohmann::json;

constexpr ObjectID kMic = 40;      // 48 kHz, two input channels, 1 kHz tone at half scale
constexpr ObjectID kHeadset = 41;  // 16 kHz, with every call's error configured
constexpr ObjectID kSpeaker = 42;  // no input stream

const ComponentDescription kHalOutput{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                      kAudioUnitManufacturer_Apple, 0, 0};

json device(ObjectID id, double rate, bool input) {
  json properties = {{"nsrt/glob", {{"f64", rate}}}};
  if (input) {
    properties["stm#/inpt"] = {{"objects", {id * 10}}};
    properties["slay/inpt"] = {{"buffers", {2}}};
  }
  return {{"id", id}, {"properties", properties}};
}

json desktopDoc(std::vector<json> devices, json microphone) {
  return {{"audio", {{"objects", devices}}}, {"microphone", microphone}};
}

json defaultMicrophone() {
  return {
      {"sliceFrames", 480},
      {"signals", {{"40", {{"toneHz", 1000}, {"amplitude", 0.5}}}}},
      {"errors",
       {{"41",
         {{"select", -10851}, {"format", 1}, {"initialize", 2}, {"start", 3}, {"render", 4}}}}}};
}

json standardDoc() {
  return desktopDoc(
      {device(kMic, 48000, true), device(kHeadset, 16000, true), device(kSpeaker, 48000, false)},
      defaultMicrophone());
}

// What the input callback saw. The callback renders every slice it can take into `samples`.
struct Capture {
  AudioUnit* unit = nullptr;
  std::uint32_t maxFrames = 4096;
  bool stopInside = false;
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<double> sampleTimes;
  std::vector<OSStatus> renderStatuses;
  int skipped = 0;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<int> calls{0};

  static OSStatus callback(void* refCon, std::uint32_t*, const AudioTimeStamp* stamp,
                           std::uint32_t bus, std::uint32_t numberFrames) {
    auto& self = *static_cast<Capture*>(refCon);
    self.calls++;
    self.frames += numberFrames;
    std::lock_guard lock(self.mutex);
    self.sampleTimes.push_back(stamp->sampleTime);
    if (numberFrames > self.maxFrames) {
      ++self.skipped;
      return noErr;
    }
    std::vector<float> slice(numberFrames, 7.0f);
    AudioBufferList list{1, {{1, numberFrames * 4, slice.data()}}};
    std::uint32_t flags = 0;
    const OSStatus status = self.unit->render(&flags, stamp, bus, numberFrames, list);
    self.renderStatuses.push_back(status);
    if (status == noErr) self.samples.insert(self.samples.end(), slice.begin(), slice.end());
    if (self.stopInside) self.unit->stop();
    return noErr;
  }
};

class SimInputUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.load(standardDoc());
    components().setManualDelivery(true);
  }

  sim::SimAudioComponents& components() { return desktop.audioComponents(); }

  std::unique_ptr<AudioUnit> newUnit() {
    std::unique_ptr<AudioUnit> unit;
    EXPECT_EQ(components().newInstance(components().findNext(nullptr, kHalOutput), unit), noErr);
    return unit;
  }

  // Configures `unit` for `device` the way a client would; the status of the first failing call.
  OSStatus configure(AudioUnit& unit, ObjectID device, Capture& capture, double rate) {
    capture.unit = &unit;
    const std::pair<std::tuple<AudioUnitPropertyID, AudioUnitScope, AudioUnitElement>,
                    UnitPropertyValue>
        steps[] = {
            {{kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1}, std::uint32_t{1}},
            {{kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0}, std::uint32_t{0}},
            {{kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0}, device},
            {{kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1},
             monoFloatDescription(rate)},
            {{kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0},
             RenderCallbackStruct{&Capture::callback, &capture}},
            {{kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0},
             capture.maxFrames},
        };
    for (const auto& [address, value] : steps) {
      const auto [id, scope, element] = address;
      if (OSStatus status = unit.setProperty(id, scope, element, value); status != noErr) {
        return status;
      }
    }
    if (OSStatus status = unit.initialize(); status != noErr) return status;
    return unit.start();
  }

  sim::SimDesktop desktop;
};

float tone(double hz, double amplitude, double rate, std::size_t n) {
  return static_cast<float>(amplitude *
                            std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate));
}

TEST_F(SimInputUnitTest, DeliversTheDeviceToneInSlicesWithContinuousPhase) {
  auto unit = newUnit();
  Capture capture;
  ASSERT_EQ(configure(*unit, kMic, capture, 48000), noErr);

  UnitPropertyValue value;
  ASSERT_EQ(unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, value),
            noErr);
  const auto deviceSide = std::get<StreamBasicDescription>(value);
  EXPECT_EQ(deviceSide.sampleRate, 48000);
  EXPECT_EQ(deviceSide.channelsPerFrame, 2u);
  EXPECT_EQ(deviceSide.formatID, kAudioFormatLinearPCM);

  EXPECT_EQ(components().deliver(), 1u);
  EXPECT_EQ(components().deliver(), 1u);
  EXPECT_EQ(components().deliver(256), 1u);
  ASSERT_EQ(capture.samples.size(), 480u * 2 + 256);
  EXPECT_EQ(capture.sampleTimes, (std::vector<double>{0, 480, 960}));
  float peak = 0;
  for (std::size_t n = 0; n < capture.samples.size(); ++n) {
    ASSERT_NEAR(capture.samples[n], tone(1000, 0.5, 48000, n), 1e-4) << "frame " << n;
    peak = std::max(peak, std::abs(capture.samples[n]));
  }
  EXPECT_NEAR(peak, 0.5f, 1e-3);  // -6 dBFS

  // After stop() nothing more arrives; a new start() begins a new run.
  ASSERT_EQ(unit->stop(), noErr);
  EXPECT_EQ(components().deliver(), 0u);
  ASSERT_EQ(unit->start(), noErr);
  EXPECT_EQ(components().deliver(), 1u);
  EXPECT_EQ(capture.sampleTimes.back(), 0);
}

TEST_F(SimInputUnitTest, RenderErrorsAndOversizedSlices) {
  // Device 41 renders with error 4; configure it without the other errors in the way.
  json mic = defaultMicrophone();
  mic["errors"]["41"] = {{"render", 4}};
  mic["signals"]["41"] = {{"toneHz", 100}};
  desktop.load(desktopDoc({device(kMic, 48000, true), device(kHeadset, 16000, true)}, mic));

  auto failing = newUnit();
  Capture failed;
  ASSERT_EQ(configure(*failing, kHeadset, failed, 16000), noErr);
  auto good = newUnit();
  Capture capture;
  capture.maxFrames = 512;
  ASSERT_EQ(configure(*good, kMic, capture, 48000), noErr);

  EXPECT_EQ(components().deliver(), 2u);
  EXPECT_EQ(failed.renderStatuses, (std::vector<OSStatus>{4}));
  EXPECT_TRUE(failed.samples.empty());
  EXPECT_EQ(failed.sampleTimes.size(), 1u);

  // A slice above MaximumFramesPerSlice is still offered; the callback skips it, and render()
  // refuses it if asked anyway.
  EXPECT_EQ(components().deliver(1024), 2u);
  EXPECT_EQ(capture.skipped, 1);
  capture.maxFrames = 4096;
  EXPECT_EQ(components().deliver(1024), 2u);
  EXPECT_EQ(capture.renderStatuses.back(), kAudioUnitErr_TooManyFramesToProcess);

  // Outside the callback render() is refused.
  std::vector<float> out(16);
  AudioBufferList list{1, {{1, 64, out.data()}}};
  std::uint32_t flags = 0;
  AudioTimeStamp stamp;
  EXPECT_EQ(good->render(&flags, &stamp, 1, 16, list), kAudioUnitErr_CannotDoInCurrentContext);
}

TEST_F(SimInputUnitTest, DeviceVanishingAndComingBack) {
  auto unit = newUnit();
  Capture capture;
  ASSERT_EQ(configure(*unit, kMic, capture, 48000), noErr);
  ASSERT_EQ(components().deliver(), 1u);

  const json mic = defaultMicrophone();
  desktop.load(desktopDoc({device(kHeadset, 16000, true)}, mic));  // gone
  EXPECT_EQ(components().deliver(), 0u);
  desktop.load(desktopDoc({device(kMic, 48000, false)}, mic));  // back without its input stream
  EXPECT_EQ(components().deliver(), 0u);
  // Back with input, at another nominal rate: the unit keeps its 48 kHz delivery and its phase.
  desktop.load(desktopDoc({device(kMic, 44100, true)}, mic));
  EXPECT_EQ(components().deliver(), 1u);
  ASSERT_EQ(capture.samples.size(), 960u);
  for (std::size_t n = 480; n < 960; ++n)
    ASSERT_NEAR(capture.samples[n], tone(1000, 0.5, 48000, n), 1e-4) << "frame " << n;
  UnitPropertyValue value;
  ASSERT_EQ(unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, value),
            noErr);
  EXPECT_EQ(std::get<StreamBasicDescription>(value).sampleRate, 44100);

  // The section's default slice is 10 ms of the initialised rate.
  desktop.load(desktopDoc({device(kMic, 44100, true)}, json::object()));
  EXPECT_EQ(components().deliver(), 1u);
  EXPECT_EQ(capture.samples.size(), 960u + 480);
}

TEST_F(SimInputUnitTest, MissingComponentAndInstanceError) {
  const AudioComponent component = components().findNext(nullptr, kHalOutput);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(components().findNext(component, kHalOutput), nullptr);
  ComponentDescription other = kHalOutput;
  other.componentSubType = fourCC("vpio");
  EXPECT_EQ(components().findNext(nullptr, other), nullptr);

  desktop.load(desktopDoc({}, {{"unitAvailable", false}}));
  EXPECT_EQ(components().findNext(nullptr, kHalOutput), nullptr);

  desktop.load(desktopDoc({}, {{"instanceError", "what"}}));
  std::unique_ptr<AudioUnit> unit;
  EXPECT_EQ(components().newInstance(component, unit), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(unit, nullptr);
}

TEST_F(SimInputUnitTest, PropertyAndStateErrors) {
  auto unit = newUnit();
  UnitPropertyValue value;
  ASSERT_EQ(unit->getProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, value),
            noErr);
  EXPECT_EQ(std::get<std::uint32_t>(value), 0u);  // input starts disabled
  EXPECT_EQ(unit->start(), kAudioUnitErr_Uninitialized);
  EXPECT_EQ(unit->initialize(), kAudioUnitErr_NoConnection);

  const auto setDevice = [&](ObjectID id) {
    return unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, id);
  };
  const auto setFormat = [&](const StreamBasicDescription& d) {
    return unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, d);
  };
  EXPECT_EQ(setDevice(99), kAudioUnitErr_InvalidPropertyValue);        // no such object
  EXPECT_EQ(setDevice(kSpeaker), kAudioUnitErr_InvalidPropertyValue);  // no input stream
  EXPECT_EQ(setDevice(kHeadset), -10851);                              // the section's error
  ASSERT_EQ(setDevice(kMic), noErr);
  EXPECT_EQ(setFormat(monoFloatDescription(44100)), kAudioUnitErr_FormatNotSupported);
  StreamBasicDescription stereo = monoFloatDescription(48000);
  stereo.channelsPerFrame = 2;
  EXPECT_EQ(setFormat(stereo), kAudioUnitErr_FormatNotSupported);
  EXPECT_EQ(unit->setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 2,
                              std::uint32_t{1}),
            kAudioUnitErr_InvalidElement);
  ASSERT_EQ(setFormat(monoFloatDescription(48000)), noErr);
  ASSERT_EQ(unit->initialize(), noErr);
  EXPECT_EQ(setDevice(kMic), kAudioUnitErr_CannotDoInCurrentContext);
  EXPECT_EQ(unit->uninitialize(), noErr);

  // The headset's configured errors, once the select error is out of the way.
  json mic = defaultMicrophone();
  auto& errors = mic["errors"]["41"];
  errors.erase("select");
  desktop.load(desktopDoc({device(kMic, 48000, true), device(kHeadset, 16000, true)}, mic));
  ASSERT_EQ(setDevice(kHeadset), noErr);
  EXPECT_EQ(setFormat(monoFloatDescription(16000)), 1);
  EXPECT_EQ(unit->initialize(), 2);
  errors.erase("initialize");
  desktop.load(desktopDoc({device(kMic, 48000, true), device(kHeadset, 16000, true)}, mic));
  ASSERT_EQ(unit->initialize(), noErr);
  EXPECT_EQ(unit->start(), 3);
}

TEST_F(SimInputUnitTest, StopInsideTheCallbackAndDestroyWhileStarted) {
  auto stopping = newUnit();
  Capture stops;
  stops.stopInside = true;
  ASSERT_EQ(configure(*stopping, kMic, stops, 48000), noErr);
  auto destroyed = newUnit();
  Capture gone;
  ASSERT_EQ(configure(*destroyed, kMic, gone, 48000), noErr);

  EXPECT_EQ(components().deliver(), 2u);
  destroyed.reset();
  EXPECT_EQ(components().deliver(), 0u);
  EXPECT_EQ(stops.calls, 1);
  EXPECT_EQ(gone.calls, 1);
}

TEST(SimCaptureAuthorization, ReadsTheSection) {
  const std::pair<json, AuthorizationStatus> cases[] = {
      {nullptr, AuthorizationStatus::Authorized},
      {json::object(), AuthorizationStatus::Authorized},
      {{{"authorization", "notDetermined"}}, AuthorizationStatus::NotDetermined},
      {{{"authorization", "restricted"}}, AuthorizationStatus::Restricted},
      {{{"authorization", "denied"}}, AuthorizationStatus::Denied},
      {{{"authorization", "authorized"}}, AuthorizationStatus::Authorized},
  };
  sim::SimDesktop desktop;
  for (const auto& [section, expected] : cases) {
    desktop.load({{"microphone", section}});
    EXPECT_EQ(desktop.captureAuthorization().microphoneAuthorizationStatus(), expected)
        << section.dump();
  }
  sim::SimCaptureAuthorization authorization;
  EXPECT_EQ(authorization.load({{"authorization", "maybe"}}).size(), 1u);
  EXPECT_EQ(authorization.microphoneAuthorizationStatus(), AuthorizationStatus::Authorized);
}

// The default clock: a delivery thread per started unit, in real time.
TEST(SimInputUnitThreaded, DeliversInRealTimeUntilStopped) {
  sim::SimDesktop desktop;
  desktop.load(desktopDoc({device(kMic, 48000, true)}, {{"sliceFrames", 480}}));
  auto& components = desktop.audioComponents();
  std::unique_ptr<AudioUnit> unit;
  ASSERT_EQ(components.newInstance(components.findNext(nullptr, kHalOutput), unit), noErr);
  Capture capture;
  capture.unit = unit.get();
  ASSERT_EQ(unit->setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                              std::uint32_t{1}),
            noErr);
  ASSERT_EQ(
      unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, kMic),
      noErr);
  ASSERT_EQ(unit->setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                              RenderCallbackStruct{&Capture::callback, &capture}),
            noErr);
  ASSERT_EQ(unit->initialize(), noErr);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(unit->start(), noErr);
  while (capture.calls < 10 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t frames = capture.frames;
  ASSERT_GE(capture.calls, 10);
  // Paced by the clock: never ahead of real time (a slice of slack for the one in flight).
  EXPECT_LE(frames, 48000 * elapsed + 480);

  ASSERT_EQ(unit->stop(), noErr);
  const int calls = capture.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.calls, calls);
  std::lock_guard lock(capture.mutex);
  EXPECT_EQ(capture.renderStatuses.front(), noErr);
}

}  // namespace
}  // namespace orvix::audio
