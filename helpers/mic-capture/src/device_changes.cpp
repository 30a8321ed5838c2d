// Following the system's devices while the engine runs: device-list and default-input changes,
// the configured device's sample rate, and reopening a dictation on another device when its own
// goes away.
#include <algorithm>
#include <chrono>

#include "mic_capture.h"
#include "protocol.h"

namespace orvix::mic {

using audio::noErr;
using audio::OSStatus;
using devices::InputDevice;
using devices::Resolution;

namespace {

audio::ListenerBlock listenerCalling(std::function<void()> handler) {
  return std::make_shared<const std::function<void(const std::vector<audio::PropertyAddress>&)>>(
      [handler = std::move(handler)](const std::vector<audio::PropertyAddress>&) { handler(); });
}

}  // namespace

void MicCapture::watchDevices() {
  for (audio::FourCC selector : {audio::kPropertyDevices, audio::kPropertyDefaultInputDevice}) {
    auto block = listenerCalling([this] { devicesChanged(); });
    platform_.hardware.addPropertyListener(audio::kSystemObject, {selector}, worker_, block);
    systemListeners_.push_back(std::move(block));
  }
}

void MicCapture::watchRate(audio::ObjectID device) {
  const audio::PropertyAddress address{audio::kPropertyNominalSampleRate};
  if (rateListener_) {
    platform_.hardware.removePropertyListener(rateListener_->first, address, worker_,
                                              rateListener_->second);
    rateListener_.reset();
  }
  auto block = listenerCalling([this] { rateChanged(); });
  platform_.hardware.addPropertyListener(device, address, worker_, block);
  rateListener_.emplace(device, std::move(block));
}

void MicCapture::rateChanged() {
  if (!running_ || !configuredDevice_) return;
  const auto rate = queries_.nominalSampleRate(configuredDevice_->id);
  if (!rate || *rate == deviceRate_) return;
  // While warm, the next "start" notices the new rate and reopens the unit.
  if (!recording_) return;

  stopRunningUnit();
  drain();
  flushConverter();
  // A copy: reconfiguring forgets the configured device before it opens the new one.
  const InputDevice device = *configuredDevice_;
  const OSStatus status = startUnit(device);
  if (status != noErr) failMidPress("open_failed:" + std::to_string(status));
}

void MicCapture::devicesChanged() {
  const bool live = running_ && recording_ && configuredDevice_;
  if (!live && !configuredDevice_) return;

  const auto devices = queries_.inputDevices();
  const auto sameUid = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& d) {
    return d.uid == configuredDevice_->uid;
  });
  // A device listed under the same uid but as another object was unplugged and plugged in
  // again: the unit's binding to the old object is dead, but the device itself may be chosen.
  const bool replugged = sameUid != devices.end() && sameUid->id != configuredDevice_->id;
  const bool present = sameUid != devices.end() && !replugged;

  if (!live) {
    if (!present) configuredDevice_.reset();  // the next "start" reopens the unit
    return;
  }

  bool stays = present;
  if (present && activeIsAuto_) {
    const auto pick = queries_.autoPick(devices, queries_.isLidClosed());
    stays = pick && pick->uid == configuredDevice_->uid;
  }
  if (stays) return;

  stopRunningUnit();
  drain();
  flushConverter();
  std::optional<LostDevice> lost;
  if (!present) {
    lost = LostDevice{configuredDevice_->uid, configuredDevice_->id};
    configuredDevice_.reset();
  }
  switchMidPress(std::move(lost), true);
}

void MicCapture::unitRunningChanged() {
  if (!running_ || unitRuns()) return;
  // The platform ended the unit's stream (a server-side kill, a failed resume) while the device
  // may still be listed. Whatever is left of the stream is closed, so that the next "start" opens
  // a new one; during a dictation the device counts as lost.
  stopRunningUnit();
  if (!recording_ || !configuredDevice_) return;
  drain();
  flushConverter();
  switchMidPress(LostDevice{configuredDevice_->uid, configuredDevice_->id}, true);
}

void MicCapture::flushConverter() {
  convert(nullptr, true);
  if (converter_) converter_->reset();
}

void MicCapture::switchMidPress(std::optional<LostDevice> lost, bool retryAllowed) {
  // The dictation may have been stopped meanwhile.
  if (!recording_) return;
  if (candidates_.empty()) {
    failMidPress("unresolved");
    return;
  }
  const auto devices = queries_.inputDevices();
  std::optional<std::string> excluding;
  if (lost) {
    const bool back = std::any_of(devices.begin(), devices.end(), [&](const InputDevice& d) {
      return d.uid == lost->uid && d.id != lost->id;
    });
    if (!back) excluding = lost->uid;
  }
  const Resolution r = queries_.resolve(candidates_, devices, excluding, false);
  switch (r.kind) {
    case Resolution::Case::Ambiguous:
    case Resolution::Case::TopUnmatched:
      failMidPress("unresolved");
      return;
    case Resolution::Case::Device: {
      const OSStatus status = startUnit(r.device);
      if (status != noErr) {
        failMidPress("open_failed:" + std::to_string(status));
        return;
      }
      activeIsAuto_ = r.isAuto;
      if (converter_) converter_->reset();
      // Pending samples, the level window and a still-due "started" carry on unchanged.
      emit("switched " + r.device.transport + " " + base64(r.device.name));
      return;
    }
    case Resolution::Case::None:
      if (!retryAllowed) {
        failMidPress("lost");
        return;
      }
      worker_.asyncAfter(std::chrono::milliseconds(RECOVERY_RETRY_MS),
                         [this, lost = std::move(lost)] {
                           // Another path has restarted the unit meanwhile.
                           if (running_) return;
                           switchMidPress(lost, false);
                         });
      return;
  }
}

void MicCapture::failMidPress(std::string_view reason) {
  emitPending();
  emit("error " + std::string(reason));
}

}  // namespace orvix::mic
