#include "mic_capture.h"

#include <cmath>
#include <cstdio>

#include "orvix/common/base64.h"
#include "orvix/common/clock.h"
#include "protocol.h"

namespace orvix::mic {

using audio::noErr;
using audio::OSStatus;
using devices::InputDevice;
using devices::Resolution;

namespace {

// The engine's own failures (no unit, no usable format, no converter).
constexpr OSStatus kEngineFailure = -1;

std::string openFailed(OSStatus status) {
  return "open_failed:" + std::to_string(status);
}

}  // namespace

MicCapture::MicCapture(CapturePlatform platform, std::int64_t chunkSamples, LineSink emit)
    : platform_(platform),
      queries_(platform.hardware, platform.registry),
      chunkSamples_(chunkSamples),
      emit_(std::move(emit)),
      ring_(RING_CAPACITY),
      renderBuffer_(MAX_FRAMES_PER_SLICE),
      outputFormat_{audio::CommonFormat::Float32, OUTPUT_RATE, 1, false},
      deviceRate_(OUTPUT_RATE),
      worker_("app.orvix.mic-capture.worker") {
  pending_.reserve(static_cast<std::size_t>(chunkSamples_));
  drained_.reserve(static_cast<std::size_t>(RING_CAPACITY));
}

MicCapture::~MicCapture() {
  worker_.sync([this] {
    if (unit_) {
      unit_->removePropertyListener(audio::kAudioOutputUnitProperty_IsRunning,
                                    &MicCapture::runningListener, this);
    }
    stopRunningUnit();
    auto& hw = platform_.hardware;
    const audio::FourCC selectors[] = {audio::kPropertyDevices, audio::kPropertyDefaultInputDevice};
    for (std::size_t i = 0; i < systemListeners_.size() && i < 2; ++i) {
      hw.removePropertyListener(audio::kSystemObject, {selectors[i]}, worker_, systemListeners_[i]);
    }
    if (rateListener_) {
      hw.removePropertyListener(rateListener_->first, {audio::kPropertyNominalSampleRate}, worker_,
                                rateListener_->second);
    }
  });
}

// ---- the unit and the audio thread -------------------------------------------------------------

OSStatus MicCapture::createUnit() {
  const audio::ComponentDescription description{audio::kAudioUnitType_Output,
                                                audio::kAudioUnitSubType_HALOutput,
                                                audio::kAudioUnitManufacturer_Apple, 0, 0};
  const audio::AudioComponent component = platform_.components.findNext(nullptr, description);
  if (!component) return kEngineFailure;
  std::unique_ptr<audio::AudioUnit> instance;
  OSStatus status = platform_.components.newInstance(component, instance);
  if (status != noErr || !instance) return status;

  status = instance->setProperty(audio::kAudioOutputUnitProperty_EnableIO,
                                 audio::kAudioUnitScope_Input, 1, std::uint32_t{1});
  if (status != noErr) return status;
  status = instance->setProperty(audio::kAudioOutputUnitProperty_EnableIO,
                                 audio::kAudioUnitScope_Output, 0, std::uint32_t{0});
  if (status != noErr) return status;
  status = instance->setProperty(audio::kAudioOutputUnitProperty_SetInputCallback,
                                 audio::kAudioUnitScope_Global, 0,
                                 audio::RenderCallbackStruct{&MicCapture::inputCallback, this});
  if (status != noErr) return status;
  unit_ = std::move(instance);
  // A unit whose stream the platform ends by itself must be noticed, not reused: where the
  // platform cannot tell, the unit is taken to run while it was not stopped.
  unit_->addPropertyListener(audio::kAudioOutputUnitProperty_IsRunning,
                             &MicCapture::runningListener, this);
  return noErr;
}

void MicCapture::runningListener(void* refCon, audio::AudioUnit*, audio::AudioUnitPropertyID,
                                 audio::AudioUnitScope, audio::AudioUnitElement) {
  // On a platform thread: only hand the news to the worker.
  auto* self = static_cast<MicCapture*>(refCon);
  self->worker_.async([self] { self->unitRunningChanged(); });
}

bool MicCapture::unitRuns() {
  audio::UnitPropertyValue value;
  if (!unit_ || unit_->getProperty(audio::kAudioOutputUnitProperty_IsRunning,
                                   audio::kAudioUnitScope_Global, 0, value) != noErr) {
    return running_;
  }
  const auto* flag = std::get_if<std::uint32_t>(&value);
  return !flag || *flag != 0;
}

OSStatus MicCapture::inputCallback(void* refCon, std::uint32_t* ioActionFlags,
                                   const audio::AudioTimeStamp* timeStamp, std::uint32_t busNumber,
                                   std::uint32_t numberFrames) {
  return static_cast<MicCapture*>(refCon)->render(ioActionFlags, timeStamp, busNumber,
                                                  numberFrames);
}

OSStatus MicCapture::render(std::uint32_t* ioActionFlags, const audio::AudioTimeStamp* timeStamp,
                            std::uint32_t busNumber, std::uint32_t numberFrames) {
  if (!unit_) return noErr;
  // The unit is configured never to exceed this; a larger slice is skipped, not truncated.
  if (numberFrames > MAX_FRAMES_PER_SLICE) return noErr;
  audio::AudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {1, numberFrames * 4, renderBuffer_.data()};
  const OSStatus status = unit_->render(ioActionFlags, timeStamp, busNumber, numberFrames, list);
  if (status != noErr) return status;
  ring_.write(renderBuffer_.data(), numberFrames);
  wake_.release();
  return noErr;
}

// ---- draining, conversion and output -------------------------------------------------------

void MicCapture::drain() {
  // Always taken: audio captured while no dictation runs is discarded here.
  ring_.take(drained_);
  if (!recording_ || drained_.empty() || !converter_) return;

  if (awaitingFirstBuffer_ && configuredDevice_) {
    awaitingFirstBuffer_ = false;
    const double ms = static_cast<double>(monotonicNs() - startRequestedAt_) / 1e6;
    char head[64];
    std::snprintf(head, sizeof head, "started %.1f ", ms);
    emit(std::string(head) + configuredDevice_->transport + " " +
         std::to_string(static_cast<std::int64_t>(deviceRate_)) + " " +
         base64(configuredDevice_->name));
  }

  const auto frames = static_cast<std::uint32_t>(drained_.size());
  const audio::AudioFormat& inputFormat = converter_->inputFormat();
  if (!inputBuffer_ || inputBuffer_->format() != inputFormat ||
      inputBuffer_->frameCapacity() < frames) {
    inputBuffer_ = audio::PCMBuffer::make(inputFormat, frames);
    if (!inputBuffer_) return;
  }
  std::copy(drained_.begin(), drained_.end(), inputBuffer_->floatChannelData(0));
  inputBuffer_->setFrameLength(frames);
  convert(inputBuffer_.get(), false);
}

void MicCapture::convert(const audio::PCMBuffer* buffer, bool endOfStream) {
  if (!converter_) return;
  const std::uint32_t inputFrames = buffer ? buffer->frameLength() : 0;
  const auto capacity =
      static_cast<std::uint32_t>(static_cast<double>(inputFrames) * OUTPUT_RATE / deviceRate_) +
      256;
  if (!outputBuffer_ || outputBuffer_->frameCapacity() < capacity) {
    outputBuffer_ = audio::PCMBuffer::make(outputFormat_, capacity);
    if (!outputBuffer_) return;
  }
  // Until the converter has taken the block and given back everything it can make of it; a
  // flush runs until the delay line is empty, since whatever is left at the reset that follows
  // would be lost. A converter error drops what it refused (the stream has a gap, never a
  // repeat).
  audio::convertBlock(*converter_, buffer, endOfStream, *outputBuffer_,
                      [this](const audio::PCMBuffer& converted) {
                        const float* samples = converted.floatChannelData(0);
                        for (std::uint32_t i = 0; i < converted.frameLength(); ++i)
                          append(samples[i]);
                      });
}

void MicCapture::append(float x) {
  // Full scale is 32768 below zero and 32767 above; the product is truncated toward zero.
  float clamped;
  std::int16_t sample;
  if (x >= 1.0f || std::isnan(x)) {
    clamped = 1.0f;
    sample = 32767;
  } else if (x < -1.0f) {
    clamped = -1.0f;
    sample = -32768;
  } else if (x < 0.0f) {
    clamped = x;
    sample = static_cast<std::int16_t>(static_cast<double>(x) * 32768.0);
  } else {
    clamped = x;
    sample = static_cast<std::int16_t>(static_cast<double>(x) * 32767.0);
  }
  pending_.push_back(sample);

  levelSumSquares_ += static_cast<double>(clamped * clamped);
  if (++levelCount_ == LEVEL_WINDOW) {
    char line[48];
    std::snprintf(line, sizeof line, "level %.4f",
                  std::sqrt(levelSumSquares_ / static_cast<double>(levelCount_)));
    emit(line);
    levelSumSquares_ = 0;
    levelCount_ = 0;
  }

  if (static_cast<std::int64_t>(pending_.size()) == chunkSamples_) {
    emitChunk(pending_.data(), pending_.size());
    pending_.clear();
  }
}

void MicCapture::emitPending() {
  if (pending_.empty()) return;
  emitChunk(pending_.data(), pending_.size());
  pending_.clear();
}

void MicCapture::emitChunk(const std::int16_t* samples, std::size_t count) {
  lineBuffer_.resize(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto bits = static_cast<std::uint16_t>(samples[i]);
    lineBuffer_[2 * i] = static_cast<char>(bits & 0xFF);
    lineBuffer_[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  emit("pcm " + base64Encode(lineBuffer_));
}

// ---- commands ----------------------------------------------------------------------------------

void MicCapture::prewarm() {
  if (platform_.authorization.microphoneAuthorizationStatus() !=
      audio::AuthorizationStatus::Authorized) {
    return;
  }
  const Resolution r = queries_.resolve({""}, queries_.inputDevices(), std::nullopt, false);
  if (r.kind == Resolution::Case::Device) configure(r.device);
}

void MicCapture::start(std::vector<std::string> candidates) {
  const std::uint64_t t = monotonicNs();
  // Audio captured while warm is never sent.
  if (running_) ring_.clear();

  switch (platform_.authorization.microphoneAuthorizationStatus()) {
    case audio::AuthorizationStatus::Authorized:
      break;
    case audio::AuthorizationStatus::NotDetermined:
      failStart("permission_undetermined");
      return;
    default:
      failStart("permission_denied");
      return;
  }

  candidates_ = std::move(candidates);
  const Resolution r = queries_.resolve(candidates_, queries_.inputDevices(), std::nullopt, true);
  switch (r.kind) {
    case Resolution::Case::Ambiguous:
    case Resolution::Case::TopUnmatched:
      failStart("unresolved");
      return;
    case Resolution::Case::None:
      failStart("no_device");
      return;
    case Resolution::Case::Device:
      break;
  }

  const InputDevice& device = r.device;
  const auto rate = queries_.nominalSampleRate(device.id);
  // The object id is compared too: a device unplugged and plugged in again comes back as a new
  // object, and a unit still bound to the old one would never deliver.
  // A unit whose stream ended under it is never reused, even before its news has arrived.
  const bool reuse = running_ && configuredDevice_ && configuredDevice_->uid == device.uid &&
                     configuredDevice_->id == device.id && (!rate || *rate == deviceRate_) &&
                     unitRuns();
  if (running_ && !reuse) stopRunningUnit();

  activeIsAuto_ = r.isAuto;
  beginRecording(t);
  if (running_) return;  // the first drained audio says "started"

  emit("opening " + device.transport);
  const OSStatus status = startUnit(device);
  if (status != noErr) {
    recording_ = false;
    awaitingFirstBuffer_ = false;
    emit("error " + openFailed(status));
  }
}

void MicCapture::beginRecording(std::uint64_t at) {
  if (converter_) converter_->reset();
  pending_.clear();
  levelSumSquares_ = 0;
  levelCount_ = 0;
  startRequestedAt_ = at;
  awaitingFirstBuffer_ = true;
  recording_ = true;
}

void MicCapture::failStart(std::string_view reason) {
  // A failed start lets go of a warm microphone, but never disturbs a dictation in progress.
  if (running_ && !recording_) {
    stopRunningUnit();
    ring_.clear();
  }
  emit("error " + std::string(reason));
}

void MicCapture::stop() {
  if (recording_) {
    drain();
    convert(nullptr, true);
    if (converter_) converter_->reset();
    emitPending();
  }
  recording_ = false;
  awaitingFirstBuffer_ = false;
  emit("flushed");
}

void MicCapture::release() {
  stopRunningUnit();
  ring_.clear();
  recording_ = false;
  awaitingFirstBuffer_ = false;
  emit("released");
}

void MicCapture::setCandidates(std::vector<std::string> candidates) {
  candidates_ = std::move(candidates);
}

void MicCapture::stopUnit() {
  stopRunningUnit();
}

void MicCapture::stopRunningUnit() {
  if (unit_ && running_) unit_->stop();
  running_ = false;
}

// ---- opening a device --------------------------------------------------------------------------

OSStatus MicCapture::configure(const InputDevice& device) {
  if (!unit_) return kEngineFailure;
  unit_->uninitialize();
  configuredDevice_.reset();

  OSStatus status = unit_->setProperty(audio::kAudioOutputUnitProperty_CurrentDevice,
                                       audio::kAudioUnitScope_Global, 0, std::uint32_t{device.id});
  if (status != noErr) return status;

  audio::UnitPropertyValue deviceFormat;
  status = unit_->getProperty(audio::kAudioUnitProperty_StreamFormat, audio::kAudioUnitScope_Input,
                              1, deviceFormat);
  if (status != noErr) return status;
  const auto* description = std::get_if<audio::StreamBasicDescription>(&deviceFormat);
  if (!description || !(description->sampleRate > 0)) return kEngineFailure;
  const double rate = description->sampleRate;

  // Mono 32-bit float at the device's own rate: the unit converts no rate itself.
  status = unit_->setProperty(audio::kAudioUnitProperty_StreamFormat, audio::kAudioUnitScope_Output,
                              1, audio::monoFloatDescription(rate));
  if (status != noErr) return status;
  status = unit_->setProperty(audio::kAudioUnitProperty_MaximumFramesPerSlice,
                              audio::kAudioUnitScope_Global, 0, MAX_FRAMES_PER_SLICE);
  if (status != noErr) return status;
  status = unit_->initialize();
  if (status != noErr) return status;

  const audio::AudioFormat inputFormat{audio::CommonFormat::Float32, rate, 1, false};
  auto converter = platform_.converters.make(inputFormat, outputFormat_);
  if (!converter) return kEngineFailure;

  deviceRate_ = rate;
  converter_ = std::move(converter);
  configuredDevice_ = device;
  watchRate(device.id);
  return noErr;
}

OSStatus MicCapture::startUnit(const InputDevice& device) {
  if (!unit_) return kEngineFailure;
  const auto rate = queries_.nominalSampleRate(device.id);
  const bool needsConfiguring = !configuredDevice_ || configuredDevice_->uid != device.uid ||
                                configuredDevice_->id != device.id ||
                                (rate && *rate != deviceRate_);
  if (needsConfiguring) {
    const OSStatus status = configure(device);
    if (status != noErr) return status;
  }
  ring_.clear();
  const OSStatus status = unit_->start();
  running_ = status == noErr;
  return status;
}

}  // namespace orvix::mic
