#include "sim/sim_audio_unit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "orvix/common/clock.h"
#include "sim/sim_audio.h"
#include "sim/sim_ticker.h"
#include "sim/sim_tone.h"

namespace orvix::sim {

using audio::AudioUnitElement;
using audio::AudioUnitPropertyID;
using audio::AudioUnitScope;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;
using audio::StreamBasicDescription;
using audio::UnitPropertyValue;
using nlohmann::json;

namespace {

// The section's errors for one device, by the call they make fail (0: none).
struct DeviceErrors {
  OSStatus select = noErr;
  OSStatus format = noErr;
  OSStatus initialize = noErr;
  OSStatus start = noErr;
  OSStatus render = noErr;
  // A running unit stops by itself at its next slice (its stream ended under it), and a start
  // answers this while the entry stays.
  OSStatus running = noErr;
};

struct MicrophoneConfig {
  bool unitAvailable = true;
  OSStatus instanceError = noErr;
  std::uint32_t sliceFrames = 0;  // 0: a hundredth of the rate (10 ms)
  std::map<ObjectID, ToneSignal> signals;
  std::map<ObjectID, DeviceErrors> errors;

  DeviceErrors errorsFor(ObjectID device) const {
    const auto it = errors.find(device);
    return it == errors.end() ? DeviceErrors{} : it->second;
  }
  ToneSignal signalFor(ObjectID device) const {
    const auto it = signals.find(device);
    return it == signals.end() ? ToneSignal{} : it->second;
  }
};

std::optional<ObjectID> deviceKey(const std::string& key) {
  if (key.empty() || key.size() > 10 ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(key);
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<ObjectID>(value);
}

MicrophoneConfig parseMicrophone(const json& section, std::vector<std::string>& warnings) {
  MicrophoneConfig config;
  if (section.is_null()) return config;
  if (!section.is_object()) {
    warnings.push_back("microphone: expected an object; defaults used");
    return config;
  }
  const auto warn = [&](const std::string& where, const std::string& what) {
    warnings.push_back("microphone." + where + ": " + what);
  };
  for (const auto& [key, value] : section.items()) {
    if (key == "authorization") continue;
    if (key == "unitAvailable") {
      if (value.is_boolean()) {
        config.unitAvailable = value.get<bool>();
      } else {
        warn(key, "must be true or false; ignored");
      }
    } else if (key == "instanceError") {
      if (auto status = statusFromJson(value)) {
        config.instanceError = *status;
      } else {
        warn(key, "must be a status (integer or four characters); ignored");
      }
    } else if (key == "sliceFrames") {
      if (const auto frames = u32FromJson(value); frames && *frames > 0 && *frames <= 1u << 20) {
        config.sliceFrames = *frames;
      } else {
        warn(key, "must be an integer from 1 to 1048576; ignored");
      }
    } else if (key == "signals" || key == "errors") {
      if (!value.is_object()) {
        warn(key, "must be an object keyed by device id; ignored");
        continue;
      }
      for (const auto& [id, entry] : value.items()) {
        const std::string where = key + "." + id;
        const auto device = deviceKey(id);
        if (!device) {
          warn(where, "key must be a non-zero device id; skipped");
          continue;
        }
        if (key == "signals") {
          std::string why;
          if (auto tone = toneFromJson(entry, why)) {
            config.signals[*device] = *tone;
          } else {
            warn(where, why + "; skipped");
          }
          continue;
        }
        if (!entry.is_object()) {
          warn(where, "must be an object; skipped");
          continue;
        }
        DeviceErrors errors;
        for (const auto& [call, code] : entry.items()) {
          OSStatus* target = call == "select"       ? &errors.select
                             : call == "format"     ? &errors.format
                             : call == "initialize" ? &errors.initialize
                             : call == "start"      ? &errors.start
                             : call == "render"     ? &errors.render
                             : call == "running"    ? &errors.running
                                                    : nullptr;
          const auto status = statusFromJson(code);
          if (!target) {
            warn(where, "unknown call \"" + call + "\" ignored");
          } else if (!status) {
            warn(where + "." + call, "must be a status (integer or four characters); ignored");
          } else {
            *target = *status;
          }
        }
        config.errors[*device] = errors;
      }
    } else {
      warn(key, "unknown key ignored");
    }
  }
  return config;
}

// The component handle findNext answers: the address of a private object.
const char kInputComponent = 0;

bool atAddress(AudioUnitScope scope, AudioUnitElement element, AudioUnitScope wantScope,
               AudioUnitElement wantElement) {
  return scope == wantScope && element == wantElement;
}

}  // namespace

struct SimAudioComponents::Shared {
  explicit Shared(SimAudioHardware& hw) : hardware(hw) {}

  std::shared_ptr<const MicrophoneConfig> config() const {
    std::lock_guard lock(configMutex);
    return current;
  }

  void unregister(SimInputUnit* unit) {
    std::lock_guard lock(unitsMutex);
    started.erase(std::remove(started.begin(), started.end(), unit), started.end());
  }

  SimAudioHardware& hardware;
  mutable std::mutex configMutex;
  std::shared_ptr<const MicrophoneConfig> current = std::make_shared<MicrophoneConfig>();
  std::atomic<bool> manual{false};
  // Units started in manual mode. Held during a whole deliver() pass (recursively, as a callback
  // may stop its unit), so a unit cannot go away while it is being delivered to.
  std::recursive_mutex unitsMutex;
  std::vector<SimInputUnit*> started;
};

// ---- SimAudioComponents ----------------------------------------------------------------------

SimAudioComponents::SimAudioComponents(SimAudioHardware& hardware)
    : shared_(std::make_shared<Shared>(hardware)) {}

SimAudioComponents::~SimAudioComponents() = default;

std::vector<std::string> SimAudioComponents::load(const json& microphoneSection) {
  std::vector<std::string> warnings;
  auto next =
      std::make_shared<const MicrophoneConfig>(parseMicrophone(microphoneSection, warnings));
  std::lock_guard lock(shared_->configMutex);
  shared_->current = std::move(next);
  return warnings;
}

audio::AudioComponent SimAudioComponents::findNext(audio::AudioComponent after,
                                                   const audio::ComponentDescription& d) {
  if (after != nullptr || !shared_->config()->unitAvailable) return nullptr;
  if (d.componentType != audio::kAudioUnitType_Output ||
      d.componentSubType != audio::kAudioUnitSubType_HALOutput ||
      d.componentManufacturer != audio::kAudioUnitManufacturer_Apple || d.componentFlags != 0 ||
      d.componentFlagsMask != 0) {
    return nullptr;
  }
  return &kInputComponent;
}

OSStatus SimAudioComponents::newInstance(audio::AudioComponent component,
                                         std::unique_ptr<audio::AudioUnit>& out) {
  if (component != &kInputComponent) return audio::kAudioUnitErr_InvalidParameter;
  if (const OSStatus error = shared_->config()->instanceError; error != noErr) {
    out.reset();
    return error;
  }
  out = std::make_unique<SimInputUnit>(shared_);
  return noErr;
}

void SimAudioComponents::setManualDelivery(bool manual) {
  shared_->manual = manual;
}

std::size_t SimAudioComponents::deliver(std::uint32_t frames) {
  std::lock_guard lock(shared_->unitsMutex);
  const std::vector<SimInputUnit*> snapshot = shared_->started;
  std::size_t called = 0;
  for (SimInputUnit* unit : snapshot) {
    // A callback earlier in this pass may have stopped (or destroyed) a later unit.
    auto& live = shared_->started;
    if (std::find(live.begin(), live.end(), unit) == live.end()) continue;
    std::lock_guard unitLock(unit->mutex_);
    if (unit->deliverSlice(frames)) ++called;
  }
  return called;
}

// ---- SimInputUnit ----------------------------------------------------------------------------

SimInputUnit::SimInputUnit(std::shared_ptr<SimAudioComponents::Shared> shared)
    : shared_(std::move(shared)) {}

SimInputUnit::~SimInputUnit() {
  stop();
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mutex_);
    ticker = std::move(ticker_);
  }
}

StreamBasicDescription SimInputUnit::deviceFormat() const {
  const auto view = shared_->hardware.deviceView(device_);
  StreamBasicDescription d = audio::monoFloatDescription(view.nominalRate);
  d.channelsPerFrame = std::max<std::uint32_t>(1, view.inputChannels);
  return d;
}

std::uint32_t SimInputUnit::sliceFramesNow() const {
  const std::uint32_t configured = shared_->config()->sliceFrames;
  if (configured > 0) return configured;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(rate_ / 100)));
}

OSStatus SimInputUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                   AudioUnitElement element, const UnitPropertyValue& value) {
  using namespace audio;
  std::lock_guard lock(mutex_);
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      std::uint32_t* target = atAddress(scope, element, kAudioUnitScope_Input, 1) ? &enableInput_
                              : atAddress(scope, element, kAudioUnitScope_Output, 0)
                                  ? &enableOutput_
                                  : nullptr;
      if (!target) return kAudioUnitErr_InvalidElement;
      const auto* on = std::get_if<std::uint32_t>(&value);
      if (!on || *on > 1) return kAudioUnitErr_InvalidPropertyValue;
      if (initialized_) return kAudioUnitErr_CannotDoInCurrentContext;
      *target = *on;
      return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      const auto* callback = std::get_if<RenderCallbackStruct>(&value);
      if (!callback) return kAudioUnitErr_InvalidPropertyValue;
      if (started_) return kAudioUnitErr_CannotDoInCurrentContext;
      callback_ = *callback;
      return noErr;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      const auto* device = std::get_if<std::uint32_t>(&value);
      if (!device) return kAudioUnitErr_InvalidPropertyValue;
      if (initialized_) return kAudioUnitErr_CannotDoInCurrentContext;
      if (!shared_->hardware.deviceView(*device).hasInput)
        return kAudioUnitErr_InvalidPropertyValue;
      if (const OSStatus error = shared_->config()->errorsFor(*device).select; error != noErr) {
        return error;
      }
      device_ = *device;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (atAddress(scope, element, kAudioUnitScope_Input, 1)) return kAudioUnitErr_InvalidProperty;
      if (!atAddress(scope, element, kAudioUnitScope_Output, 1))
        return kAudioUnitErr_InvalidElement;
      const auto* format = std::get_if<StreamBasicDescription>(&value);
      if (!format) return kAudioUnitErr_InvalidPropertyValue;
      if (initialized_) return kAudioUnitErr_CannotDoInCurrentContext;
      const double deviceRate = shared_->hardware.deviceView(device_).nominalRate;
      const bool monoFloat = format->formatID == kAudioFormatLinearPCM &&
                             (format->formatFlags & kAudioFormatFlagIsFloat) &&
                             format->bitsPerChannel == 32 && format->channelsPerFrame == 1;
      if (!monoFloat || deviceRate <= 0 || format->sampleRate != deviceRate) {
        return kAudioUnitErr_FormatNotSupported;
      }
      if (const OSStatus error = shared_->config()->errorsFor(device_).format; error != noErr) {
        return error;
      }
      clientFormat_ = *format;
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      const auto* frames = std::get_if<std::uint32_t>(&value);
      if (!frames || *frames == 0) return kAudioUnitErr_InvalidPropertyValue;
      if (initialized_) return kAudioUnitErr_CannotDoInCurrentContext;
      maxFrames_ = *frames;
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus SimInputUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                   AudioUnitElement element, UnitPropertyValue& out) {
  using namespace audio;
  std::lock_guard lock(mutex_);
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
      if (atAddress(scope, element, kAudioUnitScope_Input, 1)) {
        out = enableInput_;
      } else if (atAddress(scope, element, kAudioUnitScope_Output, 0)) {
        out = enableOutput_;
      } else {
        return kAudioUnitErr_InvalidElement;
      }
      return noErr;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      out = callback_;
      return noErr;
    case kAudioOutputUnitProperty_CurrentDevice:
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      out = device_;
      return noErr;
    case kAudioUnitProperty_StreamFormat:
      // Element 1 is the input side: its input scope faces the device, its output scope the
      // client (the device's format until the client sets one).
      if (atAddress(scope, element, kAudioUnitScope_Input, 1)) {
        out = deviceFormat();
      } else if (atAddress(scope, element, kAudioUnitScope_Output, 1)) {
        out = clientFormat_ ? *clientFormat_ : deviceFormat();
      } else {
        return kAudioUnitErr_InvalidElement;
      }
      return noErr;
    case kAudioUnitProperty_MaximumFramesPerSlice:
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      out = maxFrames_;
      return noErr;
    case kAudioOutputUnitProperty_IsRunning:
      if (!atAddress(scope, element, kAudioUnitScope_Global, 0))
        return kAudioUnitErr_InvalidElement;
      out = std::uint32_t{started_ ? 1u : 0u};
      return noErr;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus SimInputUnit::addPropertyListener(AudioUnitPropertyID id,
                                           audio::AudioUnitPropertyListenerProc proc,
                                           void* refCon) {
  if (id != audio::kAudioOutputUnitProperty_IsRunning) return audio::kAudioUnitErr_InvalidProperty;
  if (!proc) return audio::kAudioUnitErr_InvalidParameter;
  std::lock_guard lock(mutex_);
  const std::pair entry{proc, refCon};
  if (std::find(runningListeners_.begin(), runningListeners_.end(), entry) ==
      runningListeners_.end()) {
    runningListeners_.push_back(entry);
  }
  return noErr;
}

OSStatus SimInputUnit::removePropertyListener(AudioUnitPropertyID id,
                                              audio::AudioUnitPropertyListenerProc proc,
                                              void* refCon) {
  if (id != audio::kAudioOutputUnitProperty_IsRunning) return audio::kAudioUnitErr_InvalidProperty;
  std::lock_guard lock(mutex_);
  std::erase(runningListeners_, std::pair{proc, refCon});
  return noErr;
}

OSStatus SimInputUnit::initialize() {
  std::lock_guard lock(mutex_);
  if (initialized_) return noErr;
  if (device_ == audio::kUnknownObject) return audio::kAudioUnitErr_NoConnection;
  const auto view = shared_->hardware.deviceView(device_);
  if (!view.hasInput) return audio::kAudioHardwareBadDeviceError;
  if (const OSStatus error = shared_->config()->errorsFor(device_).initialize; error != noErr) {
    return error;
  }
  const double rate = clientFormat_ ? clientFormat_->sampleRate : view.nominalRate;
  if (!(rate > 0)) return audio::kAudioUnitErr_FormatNotSupported;
  rate_ = rate;
  initialized_ = true;
  return noErr;
}

OSStatus SimInputUnit::uninitialize() {
  stop();
  std::lock_guard lock(mutex_);
  initialized_ = false;
  return noErr;
}

OSStatus SimInputUnit::start() {
  std::unique_lock lock(mutex_);
  if (!initialized_) return audio::kAudioUnitErr_Uninitialized;
  if (started_) return noErr;
  if (ticker_) {
    // Left behind by a stop() from inside the callback; it ends by itself once that call returns
    // (which it has, unless this is that very call).
    if (ticker_->isCurrent()) return audio::kAudioUnitErr_CannotDoInCurrentContext;
    ticker_.reset();
  }
  if (!shared_->hardware.deviceView(device_).hasInput) return audio::kAudioHardwareBadDeviceError;
  for (const OSStatus error : {shared_->config()->errorsFor(device_).start,
                               shared_->config()->errorsFor(device_).running}) {
    if (error != noErr) return error;
  }
  started_ = true;
  manual_ = shared_->manual.load();
  sampleTime_ = 0;
  const std::uint32_t frames = sliceFramesNow();
  if (slice_.size() < frames) slice_.resize(frames);
  if (manual_) {
    lock.unlock();
    std::lock_guard units(shared_->unitsMutex);
    shared_->started.push_back(this);
    return noErr;
  }
  const auto periodOf = [rate = rate_](std::uint32_t n) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(n * 1e9 / rate));
  };
  ticker_ = std::make_unique<Ticker>(periodOf(frames), [this, periodOf] {
    std::lock_guard tickLock(mutex_);
    const std::uint32_t n = sliceFramesNow();
    deliverSlice(n);
    return periodOf(n);
  });
  return noErr;
}

OSStatus SimInputUnit::stop() {
  // Out of the manual list first (this waits for a deliver() pass running on another thread),
  // then wait for a callback of the delivery thread by taking the unit's lock.
  shared_->unregister(this);
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return noErr;
    started_ = false;
    if (ticker_ && ticker_->isCurrent()) {
      ticker_->stop();  // from inside the callback: the thread ends once the callback returns
    } else {
      ticker = std::move(ticker_);
    }
  }
  if (ticker) ticker->stop();
  return noErr;
}

bool SimInputUnit::deliverSlice(std::uint32_t frames) {
  if (!started_ || enableInput_ == 0 || !callback_.inputProc) return false;
  if (frames == 0) frames = sliceFramesNow();
  if (!shared_->hardware.deviceView(device_).hasInput) return false;
  const auto config = shared_->config();
  if (config->errorsFor(device_).running != noErr) {
    // The stream ended under the unit: it stops by itself and says so.
    started_ = false;
    if (manual_) {
      shared_->unregister(this);  // a deliver() pass holds the (recursive) list lock already
    } else if (ticker_ && ticker_->isCurrent()) {
      ticker_->stop();
    }
    for (const auto& [proc, refCon] : runningListeners_)
      proc(refCon, this, audio::kAudioOutputUnitProperty_IsRunning, audio::kAudioUnitScope_Global,
           0);
    return false;
  }
  if (slice_.size() < frames) slice_.resize(frames);
  renderTone(config->signalFor(device_), rate_, phase_, slice_.data(), frames);
  sliceFrames_ = frames;
  renderError_ = config->errorsFor(device_).render;

  audio::AudioTimeStamp stamp;
  stamp.sampleTime = sampleTime_;
  stamp.hostTime = monotonicNs();
  std::uint32_t flags = 0;
  delivering_ = std::this_thread::get_id();
  callback_.inputProc(callback_.inputProcRefCon, &flags, &stamp, 1, frames);
  delivering_ = std::thread::id{};
  sampleTime_ += frames;
  return true;
}

OSStatus SimInputUnit::render(std::uint32_t* /*ioActionFlags*/,
                              const audio::AudioTimeStamp* /*timeStamp*/, std::uint32_t busNumber,
                              std::uint32_t numberFrames, audio::AudioBufferList& data) {
  // Only the delivering thread gets past this check, and it holds mutex_ already.
  if (delivering_.load() != std::this_thread::get_id()) {
    return audio::kAudioUnitErr_CannotDoInCurrentContext;
  }
  if (busNumber != 1) return audio::kAudioUnitErr_InvalidElement;
  if (renderError_ != noErr) return renderError_;
  if (numberFrames > sliceFrames_ || numberFrames > maxFrames_) {
    return audio::kAudioUnitErr_TooManyFramesToProcess;
  }
  if (data.numberBuffers < 1) return audio::kAudioUnitErr_InvalidParameter;
  audio::AudioBuffer& buffer = data.buffers[0];
  const std::uint32_t bytes = numberFrames * sizeof(float);
  if (buffer.data == nullptr) {
    buffer.data = slice_.data();
  } else if (buffer.dataByteSize < bytes) {
    return audio::kAudioUnitErr_InvalidParameter;
  } else {
    std::memcpy(buffer.data, slice_.data(), bytes);
  }
  buffer.numberChannels = 1;
  buffer.dataByteSize = bytes;
  return noErr;
}

}  // namespace orvix::sim
