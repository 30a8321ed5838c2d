#include "audio_devices.h"

#include <utility>

#include "orvix/common/text.h"

namespace orvix::devices {

using audio::fourCC;
using audio::ObjectID;

namespace {

constexpr audio::FourCC kTransportBuiltIn = fourCC("bltn");
constexpr audio::FourCC kTransportBluetooth = fourCC("blue");
constexpr audio::FourCC kTransportBluetoothLE = fourCC("blea");
constexpr audio::FourCC kDataSourceInternalMic = fourCC("imic");
constexpr const char* kBuiltInMicrophoneUID = "BuiltInMicrophoneDevice";

// Removes one trailing " (...)" group whose inside has no parentheses; nullopt when there is none.
std::optional<std::string> stripOneSuffix(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::nullopt;
  const std::size_t open = text.find_last_of("()", text.size() - 2);
  if (open == std::string_view::npos || text[open] != '(') return std::nullopt;
  if (open == 0 || text[open - 1] != ' ') return std::nullopt;
  return std::string(text.substr(0, open - 1));
}

}  // namespace

std::string transportName(std::optional<std::uint32_t> raw) {
  if (!raw || *raw == 0) return "unknown";
  if (*raw == kTransportBluetooth || *raw == kTransportBluetoothLE) return "bluetooth";
  return "non-bluetooth";
}

bool lidMuted(const InputDevice& device, bool lidClosed) {
  return lidClosed && device.lidSide;
}

std::string normalizedName(std::string_view text) {
  std::string joined;
  for (const auto& piece : splitOnWhitespace(toNfc(text))) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return toLowerFull(joined);
}

std::vector<std::string> withoutChromiumSuffixes(std::string_view text) {
  const auto r1 = stripOneSuffix(text);
  if (!r1 || r1->empty()) return {};
  const auto r2 = stripOneSuffix(*r1);
  if (r2 && !r2->empty()) return {*r1, *r2};
  return {*r1};
}

audio::PropertyAddress DeviceQueries::propertyAddress(audio::FourCC selector, audio::FourCC scope) {
  return {selector, scope, audio::kElementMain};
}

std::optional<std::uint32_t> DeviceQueries::propertySize(ObjectID object, audio::FourCC selector,
                                                         audio::FourCC scope) {
  std::uint32_t size = 0;
  if (hw_.getPropertyDataSize(object, propertyAddress(selector, scope), size) != audio::noErr) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::uint32_t> DeviceQueries::uint32Property(ObjectID object, audio::FourCC selector,
                                                           audio::FourCC scope) {
  return audio::readU32(hw_, object, propertyAddress(selector, scope));
}

std::optional<std::string> DeviceQueries::stringProperty(ObjectID object, audio::FourCC selector) {
  return audio::readString(hw_, object, propertyAddress(selector));
}

std::vector<ObjectID> DeviceQueries::allDeviceIDs() {
  const auto size = propertySize(audio::kSystemObject, audio::kPropertyDevices);
  if (!size || *size == 0) return {};
  return audio::readObjectList(hw_, audio::kSystemObject, propertyAddress(audio::kPropertyDevices));
}

bool DeviceQueries::hasInputStreams(ObjectID device) {
  const auto size = propertySize(device, audio::kPropertyStreams, audio::kScopeInput);
  return size && *size >= 4;
}

bool DeviceQueries::isLidSideInput(ObjectID device, std::string_view uid,
                                   std::optional<std::uint32_t> rawTransport) {
  if (!rawTransport || *rawTransport != kTransportBuiltIn) return false;
  if (auto source = uint32Property(device, audio::kPropertyDataSource, audio::kScopeInput)) {
    return *source == kDataSourceInternalMic;
  }
  return uid == kBuiltInMicrophoneUID;
}

std::vector<EnumeratedInput> DeviceQueries::enumerateInputs() {
  std::vector<EnumeratedInput> inputs;
  for (ObjectID id : allDeviceIDs()) {
    if (!hasInputStreams(id)) continue;
    auto uid = stringProperty(id, audio::kPropertyDeviceUID);
    if (!uid) continue;
    auto name = stringProperty(id, audio::kPropertyName);
    if (!name) continue;
    const auto raw = uint32Property(id, audio::kPropertyTransportType);
    EnumeratedInput input;
    input.rawTransport = raw;
    input.device.id = id;
    input.device.transport = transportName(raw);
    input.device.lidSide = isLidSideInput(id, *uid, raw);
    input.device.uid = std::move(*uid);
    input.device.name = std::move(*name);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::vector<InputDevice> DeviceQueries::inputDevices() {
  std::vector<InputDevice> devices;
  for (auto& input : enumerateInputs())
    devices.push_back(std::move(input.device));
  return devices;
}

std::optional<ObjectID> DeviceQueries::defaultInputDeviceID() {
  return uint32Property(audio::kSystemObject, audio::kPropertyDefaultInputDevice);
}

bool DeviceQueries::isLidClosed() {
  const auto answer =
      registry_.readProperty(power::kRootDomainPath, power::kClamshellStateProperty);
  if (!answer.entryExists || !answer.value) return false;
  const bool* closed = std::get_if<bool>(&*answer.value);
  return closed && *closed;
}

std::optional<InputDevice> DeviceQueries::autoPick(const std::vector<InputDevice>& devices,
                                                   bool lidClosed) {
  const auto defaultID = defaultInputDeviceID();
  if (!defaultID) return std::nullopt;
  for (const auto& device : devices) {
    if (device.id != *defaultID) continue;
    // A default microphone under a closed lid hears nothing: no fallback to another device.
    if (lidMuted(device, lidClosed)) return std::nullopt;
    return device;
  }
  return std::nullopt;
}

Resolution DeviceQueries::resolve(const std::vector<std::string>& candidates,
                                  const std::vector<InputDevice>& devices,
                                  const std::optional<std::string>& excluding, bool strictTop) {
  std::vector<InputDevice> pool;
  for (const auto& device : devices) {
    if (!excluding || device.uid != *excluding) pool.push_back(device);
  }
  const bool lidClosed = isLidClosed();

  // Normalised once: every candidate compares against all of them.
  std::vector<std::string> poolNames;
  poolNames.reserve(pool.size());
  for (const auto& device : pool)
    poolNames.push_back(normalizedName(device.name));
  auto matching = [&](const std::string& target) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (poolNames[i] == target) matches.push_back(i);
    }
    return matches;
  };

  for (const auto& candidate : candidates) {
    if (candidate.empty()) {
      if (auto picked = autoPick(pool, lidClosed)) return Resolution::found(*picked, true);
      continue;
    }
    const std::string target = normalizedName(candidate);
    auto matches = matching(target);
    if (matches.empty()) {
      for (const auto& stripped : withoutChromiumSuffixes(target)) {
        matches = matching(stripped);
        if (!matches.empty()) break;
      }
    }
    if (matches.size() > 1) return Resolution::of(Resolution::Case::Ambiguous);
    if (matches.empty()) {
      if (strictTop) return Resolution::of(Resolution::Case::TopUnmatched);
      continue;
    }
    const InputDevice& match = pool[matches.front()];
    if (lidMuted(match, lidClosed)) continue;
    return Resolution::found(match, false);
  }
  return Resolution::of(Resolution::Case::None);
}

std::optional<double> DeviceQueries::nominalSampleRate(ObjectID device) {
  const auto rate = audio::readF64(hw_, device, propertyAddress(audio::kPropertyNominalSampleRate));
  if (!rate || !(*rate > 0)) return std::nullopt;
  return rate;
}

}  // namespace orvix::devices
