// The sound-server input unit recording fake microphones on a private server.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <chrono>
#include <thread>

#include <atomic>
#include <cmath>
#include <mutex>

#include "linux/pulse_audio_hardware.h"
#include "linux/pulse_input_unit.h"
#include "orvix/common/clock.h"
#include "pulse_server_fixture.h"

namespace orvix::audio {
namespace {

using linuxbackend::PulseAudioComponents;
using linuxbackend::PulseAudioHardware;
using linuxbackend::PulseConnection;
using nlohmann::json;
using pulsetest::PulseServerTest;
using pulsetest::waitUntil;

const ComponentDescription kHalOutput{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                      kAudioUnitManufacturer_Apple, 0, 0};

// What a microphone worker does in its input callback: render each slice into a buffer and
// keep it; plus what the test wants to know about the calls.
struct Capture {
  AudioUnit* unit = nullptr;
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::uint32_t> sliceSizes;
  std::vector<double> sampleTimes;
  std::uint64_t lastHostTime = 0;
  bool hostTimeWentBack = false;
  bool hostTimeOff = false;
  OSStatus renderError = noErr;
  std::atomic<std::uint64_t> firstCallbackNs{0};
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> callsAfterStop{0};
  float scratch[16384];

  static OSStatus callback(void* refCon, std::uint32_t* flags, const AudioTimeStamp* stamp,
                           std::uint32_t bus, std::uint32_t frames) {
    auto* c = static_cast<Capture*>(refCon);
    if (c->stopped) ++c->callsAfterStop;
    std::uint64_t expected = 0;
    c->firstCallbackNs.compare_exchange_strong(expected, monotonicNs());
    AudioBufferList list;
    list.numberBuffers = 1;
    list.buffers[0] = AudioBuffer{1, static_cast<std::uint32_t>(sizeof c->scratch), c->scratch};
    const OSStatus status = c->unit->render(flags, stamp, bus, frames, list);
    std::lock_guard lock(c->mutex);
    if (status != noErr) {
      c->renderError = status;
    } else {
      c->samples.insert(c->samples.end(), c->scratch, c->scratch + frames);
    }
    c->sliceSizes.push_back(frames);
    c->sampleTimes.push_back(stamp->sampleTime);
    if (stamp->hostTime < c->lastHostTime) c->hostTimeWentBack = true;
    // Captured in the past. (How long ago depends on how busy the machine is.)
    if (stamp->hostTime > monotonicNs()) c->hostTimeOff = true;
    c->lastHostTime = stamp->hostTime;
    ++c->calls;
    return noErr;
  }

  std::size_t sampleCount() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

class PulseInputUnitTest : public PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    hw_ = std::make_unique<PulseAudioHardware>(connection_);
    components_ = std::make_unique<PulseAudioComponents>(connection_);
  }

  ObjectID deviceNamed(const std::string& uid) {
    for (ObjectID id : readObjectList(*hw_, kSystemObject, {kPropertyDevices, kScopeGlobal})) {
      if (readString(*hw_, id, {kPropertyDeviceUID, kScopeGlobal}) == uid) return id;
    }
    return kUnknownObject;
  }

  std::unique_ptr<AudioUnit> makeUnit() {
    std::unique_ptr<AudioUnit> unit;
    EXPECT_EQ(components_->newInstance(components_->findNext(nullptr, kHalOutput), unit), noErr);
    return unit;
  }

  // Configures `unit` as the microphone worker does; returns the device-side rate.
  double configure(AudioUnit& unit, ObjectID device, Capture& capture) {
    capture.unit = &unit;
    EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                               std::uint32_t{device}),
              noErr);
    UnitPropertyValue value;
    EXPECT_EQ(unit.getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, value),
              noErr);
    const auto deviceFormat = std::get<StreamBasicDescription>(value);
    EXPECT_EQ(unit.setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                               monoFloatDescription(deviceFormat.sampleRate)),
              noErr);
    EXPECT_EQ(unit.setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                               std::uint32_t{8192}),
              noErr);
    EXPECT_EQ(unit.setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                               RenderCallbackStruct{&Capture::callback, &capture}),
              noErr);
    EXPECT_EQ(unit.initialize(), noErr);
    return deviceFormat.sampleRate;
  }

  std::unique_ptr<PulseAudioHardware> hw_;
  std::unique_ptr<PulseAudioComponents> components_;
};

TEST_F(PulseInputUnitTest, FindsTheHalUnitOnly) {
  const AudioComponent hal = components_->findNext(nullptr, kHalOutput);
  ASSERT_NE(hal, nullptr);
  EXPECT_EQ(components_->findNext(hal, kHalOutput), nullptr);
  EXPECT_EQ(components_->findNext(nullptr, ComponentDescription{kAudioUnitType_Output}), hal);
  EXPECT_EQ(components_->findNext(nullptr, ComponentDescription{fourCC("aumu")}), nullptr);
  std::unique_ptr<AudioUnit> unit;
  EXPECT_EQ(components_->newInstance(&unit, unit), kAudioUnitErr_InvalidParameter);
  EXPECT_EQ(unit, nullptr);
}

TEST_F(PulseInputUnitTest, RecordsAKnownToneAtTheDeviceRate) {
  for (const double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    // -12 dBFS peak: a sine's RMS is 3.01 dB below its peak.
    const double peak = std::pow(10.0, -12.0 / 20);
    auto mic = plug({{"name", "tone_mic"},
                     {"bus", "usb"},
                     {"rate", rate},
                     {"toneHz", 440},
                     {"amplitude", peak},
                     {"channels", 2}});
    ASSERT_TRUE(mic);
    const ObjectID device = deviceNamed("tone_mic");
    ASSERT_NE(device, kUnknownObject);

    auto unit = makeUnit();
    Capture capture;
    UnitPropertyValue value;
    ASSERT_EQ(unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                std::uint32_t{device}),
              noErr);
    ASSERT_EQ(unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, value),
              noErr);
    const auto deviceFormat = std::get<StreamBasicDescription>(value);
    EXPECT_EQ(deviceFormat.sampleRate, rate);
    EXPECT_EQ(deviceFormat.channelsPerFrame, 2u);
    EXPECT_TRUE(deviceFormat.formatFlags & kAudioFormatFlagIsFloat);

    // Client formats other than mono float at the device rate are refused.
    StreamBasicDescription stereo = monoFloatDescription(rate);
    stereo.channelsPerFrame = 2;
    StreamBasicDescription int16 = monoFloatDescription(rate);
    int16.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    int16.bitsPerChannel = 16;
    int16.bytesPerFrame = int16.bytesPerPacket = 2;
    for (const auto& bad : {monoFloatDescription(16000), stereo, int16}) {
      EXPECT_EQ(unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, bad),
                kAudioUnitErr_FormatNotSupported);
    }
    EXPECT_EQ(unit->start(), kAudioUnitErr_Uninitialized);

    ASSERT_EQ(configure(*unit, device, capture), rate);
    // render() belongs inside the input callback.
    float buffer[4];
    AudioBufferList list{1, {AudioBuffer{1, sizeof buffer, buffer}}};
    AudioTimeStamp stamp;
    std::uint32_t flags = 0;
    EXPECT_EQ(unit->render(&flags, &stamp, 1, 1, list), kAudioUnitErr_CannotDoInCurrentContext);

    const std::uint64_t startNs = monotonicNs();
    ASSERT_EQ(unit->start(), noErr);
    const std::uint64_t startedNs = monotonicNs();
    ASSERT_TRUE(waitUntil([&] { return capture.sampleCount() >= rate * 1.2; }));
    ASSERT_EQ(unit->stop(), noErr);
    capture.stopped = true;
    std::printf("rate %.0f: start() took %.1f ms, first callback %.1f ms after it returned\n", rate,
                (startedNs - startNs) / 1e6, (capture.firstCallbackNs - startedNs) / 1e6);

    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.renderError, noErr);
    EXPECT_FALSE(capture.hostTimeWentBack);
    EXPECT_FALSE(capture.hostTimeOff);
    // Slices are whole fragments of about 10 ms, below the maximum, and the sample times add up.
    double expectedTime = 0;
    for (std::size_t i = 0; i < capture.sliceSizes.size(); ++i) {
      EXPECT_LE(capture.sliceSizes[i], 8192u);
      EXPECT_EQ(capture.sampleTimes[i], expectedTime);
      expectedTime += capture.sliceSizes[i];
    }
    std::printf("rate %.0f: %zu slices, first %u frames, median %u frames\n", rate,
                capture.sliceSizes.size(), capture.sliceSizes.front(),
                capture.sliceSizes[capture.sliceSizes.size() / 2]);
    // Skip the first 200 ms (the stream settling), measure one second.
    const auto from = capture.samples.begin() + static_cast<std::ptrdiff_t>(rate / 5);
    const std::vector<float> second(from, from + static_cast<std::ptrdiff_t>(rate));
    const double frequency = pulsetest::toneFrequency(second, rate);
    const double level = pulsetest::rmsDbfs(second);
    std::printf("rate %.0f: %.2f Hz at %.2f dBFS RMS\n", rate, frequency, level);
    EXPECT_NEAR(frequency, 440.0, 2.0);
    EXPECT_NEAR(level, -15.05, 0.3);
    mic.reset();
  }
}

TEST_F(PulseInputUnitTest, UnplugDuringRecordingEndsDelivery) {
  auto mic = plug({{"name", "leaving_mic"}, {"bus", "usb"}});
  ASSERT_TRUE(mic);
  const ObjectID device = deviceNamed("leaving_mic");
  ASSERT_NE(device, kUnknownObject);
  auto unit = makeUnit();
  Capture capture;
  configure(*unit, device, capture);
  ASSERT_EQ(unit->start(), noErr);
  ASSERT_TRUE(waitUntil([&] { return capture.calls > 5; }));

  mic->remove();
  ASSERT_TRUE(waitUntil([&] { return deviceNamed("leaving_mic") == kUnknownObject; }));
  // Delivery stops: no calls during a further 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int settled = capture.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(capture.calls, settled);
  EXPECT_EQ(unit->stop(), noErr);

  // The device is gone: starting again fails with '!dev', and so does initializing.
  EXPECT_EQ(unit->start(), kAudioHardwareBadDeviceError);
  EXPECT_EQ(unit->initialize(), kAudioHardwareBadDeviceError);
}

TEST_F(PulseInputUnitTest, NoCallbackAfterStopAndRestartWorks) {
  auto mic = plug({{"name", "restart_mic"}, {"bus", "usb"}});
  ASSERT_TRUE(mic);
  const ObjectID device = deviceNamed("restart_mic");
  auto unit = makeUnit();
  Capture capture;
  configure(*unit, device, capture);
  for (int round = 0; round < 3; ++round) {
    capture.stopped = false;
    const int before = capture.calls;
    ASSERT_EQ(unit->start(), noErr);
    ASSERT_TRUE(waitUntil([&] { return capture.calls > before + 3; }));
    ASSERT_EQ(unit->stop(), noErr);
    capture.stopped = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.callsAfterStop, 0);
  // Configuration is refused while running, accepted again after stop.
  ASSERT_EQ(unit->start(), noErr);
  EXPECT_EQ(unit->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                              std::uint32_t{256}),
            kAudioUnitErr_CannotDoInCurrentContext);
  ASSERT_EQ(unit->stop(), noErr);
  EXPECT_EQ(unit->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                              std::uint32_t{256}),
            noErr);
}

TEST_F(PulseInputUnitTest, SmallMaximumSplitsFragmentsIntoSlices) {
  auto mic = plug({{"name", "slice_mic"}, {"bus", "usb"}, {"rate", 48000}});
  ASSERT_TRUE(mic);
  auto unit = makeUnit();
  Capture capture;
  configure(*unit, deviceNamed("slice_mic"), capture);
  ASSERT_EQ(unit->uninitialize(), noErr);
  ASSERT_EQ(unit->setProperty(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                              std::uint32_t{100}),
            noErr);
  ASSERT_EQ(unit->initialize(), noErr);
  ASSERT_EQ(unit->start(), noErr);
  ASSERT_TRUE(waitUntil([&] { return capture.sampleCount() >= 4800; }));
  ASSERT_EQ(unit->stop(), noErr);
  std::lock_guard lock(capture.mutex);
  EXPECT_EQ(capture.renderError, noErr);
  for (auto size : capture.sliceSizes)
    EXPECT_LE(size, 100u);
}

// A record stream given up while the server is still making it (its start timed out) must not
// stay open once the server has made it: a microphone held for nothing.
TEST_F(PulseInputUnitTest, AStreamGivenUpWhileTheServerMakesItIsClosedOnceMade) {
  auto mic = plug({{"name", "orvix_abandoned_start_source"}, {"rate", 48000}});
  ASSERT_TRUE(mic);
  {
    linuxbackend::PulseConnection::Lock lock(*connection_);
    int error = 0;
    pa_context* context = connection_->contextLocked(error);
    ASSERT_TRUE(context) << error;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_stream* stream = pa_stream_new(context, "Orvix abandoned start", &spec, nullptr);
    ASSERT_TRUE(stream);
    const pa_buffer_attr attr =
        linuxbackend::PulseConnection::recordAttributes(10 * PA_USEC_PER_MSEC, spec);
    ASSERT_EQ(pa_stream_connect_record(stream, "orvix_abandoned_start_source", &attr,
                                       PA_STREAM_ADJUST_LATENCY),
              0);
    ASSERT_EQ(pa_stream_get_state(stream), PA_STREAM_CREATING);
    linuxbackend::PulseConnection::releaseRecordStreamLocked(stream);
  }
  // Made by the server within milliseconds, and closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto outputs = pulsetest::runCommand("pactl list source-outputs 2>/dev/null");
  ASSERT_TRUE(outputs);
  EXPECT_EQ(outputs->find("Orvix abandoned start"), std::string::npos) << *outputs;
}

TEST_F(PulseInputUnitTest, DeviceErrors) {
  auto unit = makeUnit();
  // Not an input device: the null sink.
  const ObjectID sink = deviceNamed("orvix_null");
  ASSERT_NE(sink, kUnknownObject);
  EXPECT_EQ(unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                              std::uint32_t{sink}),
            kAudioHardwareBadDeviceError);
  EXPECT_EQ(unit->initialize(), kAudioHardwareBadDeviceError);
  UnitPropertyValue value;
  EXPECT_EQ(unit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, value),
            kAudioUnitErr_NoConnection);

  // A device whose server has gone: start answers 'stop'.
  std::string error;
  auto other = pulsetest::PrivateServer::start(error);
  ASSERT_TRUE(other) << error;
  auto connection = std::make_shared<PulseConnection>(other->address());
  PulseAudioHardware hw(connection);
  PulseAudioComponents components(connection);
  ObjectID source = kUnknownObject;
  ASSERT_TRUE(pulsetest::runCommand("PULSE_SERVER=" + other->address() +
                                    " pactl load-module module-null-sink sink_name=s2 >/dev/null"));
  ASSERT_TRUE(pulsetest::runCommand(
      "PULSE_SERVER=" + other->address() +
      " pactl load-module module-remap-source source_name=m2 master=s2.monitor >/dev/null"));
  for (ObjectID id : readObjectList(hw, kSystemObject, {kPropertyDevices, kScopeGlobal})) {
    if (readString(hw, id, {kPropertyDeviceUID, kScopeGlobal}) == "m2") source = id;
  }
  ASSERT_NE(source, kUnknownObject);
  std::unique_ptr<AudioUnit> remote;
  ASSERT_EQ(components.newInstance(components.findNext(nullptr, kHalOutput), remote), noErr);
  Capture capture;
  configure(*remote, source, capture);
  other->stop();
  EXPECT_EQ(remote->start(), kAudioHardwareNotRunningError);
}

}  // namespace
}  // namespace orvix::audio
