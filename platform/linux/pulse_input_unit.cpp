#include "linux/pulse_input_unit.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include "linux/pulse_errors.h"
#include "orvix/common/clock.h"

namespace orvix::linuxbackend {

using namespace audio;

namespace {

// The one component: its address is the handle.
const char kHalOutputComponent = 0;

constexpr pa_usec_t kFragmentUs = 10 * PA_USEC_PER_MSEC;

bool matches(FourCC wanted, FourCC actual) {
  return wanted == 0 || wanted == actual;
}

// Mono 32-bit float in native (little) endianness; interleaved or not is the same for one channel.
bool isMonoFloat(const StreamBasicDescription& d) {
  return d.formatID == kAudioFormatLinearPCM && (d.formatFlags & kAudioFormatFlagIsFloat) &&
         !(d.formatFlags & kAudioFormatFlagIsBigEndian) && d.channelsPerFrame == 1 &&
         d.bitsPerChannel == 32 && d.bytesPerFrame == 4 && d.bytesPerPacket == 4 &&
         d.framesPerPacket == 1;
}

}  // namespace

// ---- components ---------------------------------------------------------------------------

PulseAudioComponents::PulseAudioComponents() : PulseAudioComponents(PulseConnection::shared()) {}

PulseAudioComponents::PulseAudioComponents(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

AudioComponent PulseAudioComponents::findNext(AudioComponent after,
                                              const ComponentDescription& description) {
  if (after != nullptr) return nullptr;
  if (matches(description.componentType, kAudioUnitType_Output) &&
      matches(description.componentSubType, kAudioUnitSubType_HALOutput) &&
      matches(description.componentManufacturer, kAudioUnitManufacturer_Apple)) {
    return &kHalOutputComponent;
  }
  return nullptr;
}

OSStatus PulseAudioComponents::newInstance(AudioComponent component,
                                           std::unique_ptr<AudioUnit>& out) {
  if (component != &kHalOutputComponent) return kAudioUnitErr_InvalidParameter;
  out = std::make_unique<PulseInputUnit>(connection_);
  return noErr;
}

// ---- unit ---------------------------------------------------------------------------------

PulseInputUnit::PulseInputUnit(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseInputUnit::~PulseInputUnit() {
  stop();
}

bool PulseInputUnit::onAudioThread() const {
  return pa_threaded_mainloop_in_thread(connection_->mainloop()) != 0;
}

OSStatus PulseInputUnit::currentSource(std::optional<PulseDevice>& out) {
  if (device_ == kUnknownObject) return kAudioHardwareBadDeviceError;
  const int error = connection_->fetchDevice(device_, out);
  if (error) return statusForPulseError(error);
  if (!out || !out->isSource || out->isMonitor) return kAudioHardwareBadDeviceError;
  const auto ref = connection_->lookup(device_);
  if (!ref || ref->kind != PulseConnection::ObjectKind::Source) return kAudioHardwareBadDeviceError;
  return noErr;
}

OSStatus PulseInputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, const UnitPropertyValue& value) {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  std::lock_guard lock(mutex_);
  if (running_) return kAudioUnitErr_CannotDoInCurrentContext;
  const auto* u32 = std::get_if<std::uint32_t>(&value);
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      if (element != 0) return kAudioUnitErr_InvalidElement;
      if (!u32) return kAudioUnitErr_InvalidPropertyValue;
      const auto ref = connection_->lookup(*u32);
      if (!ref || ref->kind != PulseConnection::ObjectKind::Source) {
        return kAudioHardwareBadDeviceError;
      }
      // The device is checked again (present, rate) by initialize() and start().
      device_ = *u32;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      const auto* format = std::get_if<StreamBasicDescription>(&value);
      if (!format) return kAudioUnitErr_InvalidPropertyValue;
      if (element != 1) return kAudioUnitErr_InvalidElement;
      // The device side is the device's own format.
      if (scope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidProperty;
      if (!isMonoFloat(*format)) return kAudioUnitErr_FormatNotSupported;
      if (device_ != kUnknownObject) {
        std::optional<PulseDevice> source;
        if (currentSource(source) == noErr && format->sampleRate != source->rate) {
          return kAudioUnitErr_FormatNotSupported;
        }
      }
      clientFormat_ = *format;
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      if (!u32 || *u32 == 0) return kAudioUnitErr_InvalidPropertyValue;
      maxFrames_ = *u32;
      return noErr;
    case kAudioOutputUnitProperty_SetInputCallback: {
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      const auto* callback = std::get_if<RenderCallbackStruct>(&value);
      if (!callback) return kAudioUnitErr_InvalidPropertyValue;
      callback_ = *callback;
      return noErr;
    }
    case kAudioOutputUnitProperty_EnableIO:
      if (!u32) return kAudioUnitErr_InvalidPropertyValue;
      if (scope == kAudioUnitScope_Input && element == 1) {
        inputEnabled_ = *u32 ? 1 : 0;
        return noErr;
      }
      if (scope == kAudioUnitScope_Output && element == 0) {
        return *u32 ? kAudioUnitErr_InvalidPropertyValue : noErr;
      }
      return kAudioUnitErr_InvalidElement;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus PulseInputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, UnitPropertyValue& out) {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  std::lock_guard lock(mutex_);
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      out = std::uint32_t{device_};
      return noErr;
    case kAudioUnitProperty_StreamFormat: {
      if (element != 1) return kAudioUnitErr_InvalidElement;
      if (scope == kAudioUnitScope_Output && clientFormat_) {
        out = *clientFormat_;
        return noErr;
      }
      if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output) {
        return kAudioUnitErr_InvalidProperty;
      }
      std::optional<PulseDevice> source;
      if (const OSStatus status = currentSource(source); status != noErr) {
        return device_ == kUnknownObject ? kAudioUnitErr_NoConnection : status;
      }
      if (scope == kAudioUnitScope_Output) {
        // Until the client sets one: mono float at the device's rate.
        out = monoFloatDescription(source->rate);
        return noErr;
      }
      StreamBasicDescription d = monoFloatDescription(source->rate);
      d.channelsPerFrame = source->channels;
      out = d;
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      out = maxFrames_;
      return noErr;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      out = callback_;
      return noErr;
    case kAudioOutputUnitProperty_EnableIO:
      if (scope == kAudioUnitScope_Input && element == 1) {
        out = inputEnabled_;
        return noErr;
      }
      if (scope == kAudioUnitScope_Output && element == 0) {
        out = std::uint32_t{0};
        return noErr;
      }
      return kAudioUnitErr_InvalidElement;
    case kAudioOutputUnitProperty_IsRunning:
      if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidProperty;
      out = std::uint32_t{running_ && !streamEnded_ ? 1u : 0u};
      return noErr;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus PulseInputUnit::addPropertyListener(AudioUnitPropertyID id,
                                             AudioUnitPropertyListenerProc proc, void* refCon) {
  if (id != kAudioOutputUnitProperty_IsRunning) return kAudioUnitErr_InvalidProperty;
  if (!proc) return kAudioUnitErr_InvalidParameter;
  std::lock_guard lock(listenersMutex_);
  const std::pair entry{proc, refCon};
  if (std::find(listeners_.begin(), listeners_.end(), entry) == listeners_.end()) {
    listeners_.push_back(entry);
  }
  return noErr;
}

OSStatus PulseInputUnit::removePropertyListener(AudioUnitPropertyID id,
                                                AudioUnitPropertyListenerProc proc, void* refCon) {
  if (id != kAudioOutputUnitProperty_IsRunning) return kAudioUnitErr_InvalidProperty;
  std::lock_guard lock(listenersMutex_);
  std::erase(listeners_, std::pair{proc, refCon});
  return noErr;
}

OSStatus PulseInputUnit::initialize() {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  std::lock_guard lock(mutex_);
  if (running_) return noErr;
  std::optional<PulseDevice> source;
  if (const OSStatus status = currentSource(source); status != noErr) return status;
  if (clientFormat_ && clientFormat_->sampleRate != source->rate) {
    return kAudioUnitErr_FormatNotSupported;
  }
  initialized_ = true;
  return noErr;
}

OSStatus PulseInputUnit::uninitialize() {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  stop();
  std::lock_guard lock(mutex_);
  initialized_ = false;
  return noErr;
}

OSStatus PulseInputUnit::start() {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  std::lock_guard lock(mutex_);
  if (!initialized_) return kAudioUnitErr_Uninitialized;
  if (running_) return noErr;
  if (!inputEnabled_) {
    running_ = true;
    return noErr;
  }

  std::optional<PulseDevice> source;
  if (const OSStatus status = currentSource(source); status != noErr) return status;
  if (clientFormat_ && clientFormat_->sampleRate != source->rate) {
    return kAudioUnitErr_FormatNotSupported;
  }

  PulseConnection::Lock mainloopLock(*connection_);
  pa_context* context = connection_->readyContextLocked();
  if (!context) return kAudioHardwareNotRunningError;

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source->rate, 1};
  pa_channel_map map;
  pa_channel_map_init_mono(&map);
  pa_stream* stream = pa_stream_new(context, "Orvix microphone", &spec, &map);
  if (!stream) return statusForPulseError(pa_context_errno(context));

  const pa_buffer_attr attr = PulseConnection::recordAttributes(kFragmentUs, spec);

  activeCallback_ = callback_;
  activeMaxFrames_ = maxFrames_;
  activeRate_ = source->rate;
  sampleTime_ = 0;
  streamFrames_ = 0;
  anchored_ = false;
  anchorNs_ = 0;
  lastEndNs_ = 0;
  lastStampNs_ = 0;
  stream_ = stream;
  streamReady_ = false;
  streamEnded_ = false;
  pa_stream_set_state_callback(stream, stateCallback, this);
  pa_stream_set_read_callback(stream, readCallback, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  const int error =
      connection_->connectRecordLocked(context, stream, source->name.c_str(), attr, flags);
  if (error) {
    closeStream();
    return statusForPulseError(error);
  }
  running_ = true;
  return noErr;
}

OSStatus PulseInputUnit::stop() {
  if (onAudioThread()) return kAudioUnitErr_CannotDoInCurrentContext;
  std::lock_guard lock(mutex_);
  if (!running_) return noErr;
  {
    PulseConnection::Lock mainloopLock(*connection_);
    closeStream();
  }
  running_ = false;
  return noErr;
}

void PulseInputUnit::closeStream() {
  // Under the main-loop lock: once the callbacks are cleared none of them runs again.
  if (!stream_) return;
  PulseConnection::releaseRecordStreamLocked(stream_);
  stream_ = nullptr;
}

void PulseInputUnit::stateCallback(pa_stream* stream, void* self) {
  // Wakes start() waiting for the stream. Once the stream has been ready, its end comes from the
  // server (the source went away, as the stream may not move; the stream was killed; the server
  // died): the unit no longer runs, and its listeners hear it. Our own stop clears this callback
  // first.
  auto* unit = static_cast<PulseInputUnit*>(self);
  pa_threaded_mainloop_signal(unit->connection_->mainloop(), 0);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) unit->streamReady_ = true;
  if (PA_STREAM_IS_GOOD(state) || !unit->streamReady_ || unit->streamEnded_) return;
  unit->streamEnded_ = true;
  std::lock_guard lock(unit->listenersMutex_);
  for (const auto& [proc, refCon] : unit->listeners_)
    proc(refCon, unit, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0);
}

void PulseInputUnit::readCallback(pa_stream* stream, std::size_t, void* self) {
  auto* unit = static_cast<PulseInputUnit*>(self);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const auto frames = static_cast<std::uint32_t>(bytes / sizeof(float));
    if (data) {
      unit->deliver(static_cast<const float*>(data), frames);
    } else {
      // A hole (audio lost or never recorded) is not delivered, but its time passed.
      unit->streamFrames_ += frames;
    }
    pa_stream_drop(stream);
  }
}

void PulseInputUnit::deliver(const float* samples, std::uint32_t frames) {
  if (frames == 0) return;
  // Capture times. Frame n of the stream was captured at anchor + n / rate. Every frame that has
  // arrived was captured by now, so now - (frames so far) / rate is an upper bound of the anchor;
  // fragments arrive late and in bursts, so the anchor is the lowest bound seen, allowed to creep
  // up by 1000 ppm so that a sound card slower than the system clock is followed. Stamps never go
  // back in time, and never lie after the moment the audio arrived: a burst of fragments can
  // carry more audio than the time since the last one, and then the stamps bunch up at "now".
  const double now = static_cast<double>(monotonicNs());
  const double nsPerFrame = 1e9 / activeRate_;
  const double bound = now - (streamFrames_ + frames) * nsPerFrame;
  anchorNs_ = anchored_ ? std::min(anchorNs_ + frames * nsPerFrame * 1e-3, bound) : bound;
  anchored_ = true;
  const double fragmentStart = std::max(anchorNs_ + streamFrames_ * nsPerFrame, lastEndNs_);
  lastEndNs_ = fragmentStart + frames * nsPerFrame;
  streamFrames_ += frames;
  if (!activeCallback_.inputProc) return;

  for (std::uint32_t offset = 0; offset < frames;) {
    const std::uint32_t count = std::min(activeMaxFrames_, frames - offset);
    AudioTimeStamp stamp;
    stamp.sampleTime = sampleTime_;
    lastStampNs_ = std::min(now, std::max(fragmentStart + offset * nsPerFrame, lastStampNs_));
    stamp.hostTime = static_cast<std::uint64_t>(std::max(0.0, lastStampNs_));
    slice_ = samples + offset;
    sliceFrames_ = count;
    std::uint32_t flags = 0;
    activeCallback_.inputProc(activeCallback_.inputProcRefCon, &flags, &stamp, 1, count);
    slice_ = nullptr;
    sliceFrames_ = 0;
    sampleTime_ += count;
    offset += count;
  }
}

OSStatus PulseInputUnit::render(std::uint32_t*, const AudioTimeStamp*, std::uint32_t busNumber,
                                std::uint32_t numberFrames, AudioBufferList& data) {
  if (!onAudioThread() || !slice_) return kAudioUnitErr_CannotDoInCurrentContext;
  if (busNumber != 1) return kAudioUnitErr_InvalidElement;
  if (numberFrames > sliceFrames_) return kAudioUnitErr_TooManyFramesToProcess;
  AudioBuffer& buffer = data.buffers[0];
  const std::uint32_t bytes = numberFrames * sizeof(float);
  if (data.numberBuffers < 1 || !buffer.data || buffer.dataByteSize < bytes) {
    return kAudioUnitErr_InvalidParameter;
  }
  std::memcpy(buffer.data, slice_, bytes);
  buffer.dataByteSize = bytes;
  buffer.numberChannels = 1;
  return noErr;
}

}  // namespace orvix::linuxbackend
