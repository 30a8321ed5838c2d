// Audio input devices: enumeration, transport classes, the laptop lid, and matching the host's
// candidate device names to one device. Shared by the microphone worker and the input inventory.
// Every query goes to the system afresh; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/audio.h"
#include "orvix/platform/power_registry.h"

namespace orvix::devices {

// One input device as seen at enumeration time.
struct InputDevice {
  audio::ObjectID id = 0;  // valid only while the device exists
  std::string uid;         // persistent unique identifier
  std::string name;        // human-readable name
  std::string transport;   // "bluetooth", "non-bluetooth" or "unknown"
  bool lidSide = false;    // the built-in microphone in the laptop lid

  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// The outcome of matching a candidate list.
struct Resolution {
  enum class Case { Device, Ambiguous, TopUnmatched, None };
  Case kind = Case::None;
  InputDevice device;   // Device only
  bool isAuto = false;  // Device only: chosen by the empty (automatic) candidate

  static Resolution found(InputDevice d, bool isAuto) {
    return {Case::Device, std::move(d), isAuto};
  }
  static Resolution of(Case kind) { return {kind, {}, false}; }
};

// An enumerated input device together with its raw transport code (absent when unreadable).
struct EnumeratedInput {
  InputDevice device;
  std::optional<std::uint32_t> rawTransport;
};

// "unknown" for an absent or zero code, "bluetooth" for 'blue' and 'blea', else "non-bluetooth".
std::string transportName(std::optional<std::uint32_t> rawTransport);
// Lid closed and the device is the lid-side microphone.
bool lidMuted(const InputDevice& device, bool lidClosed);
// NFC, white space runs folded to one space and trimmed, full lower-casing.
std::string normalizedName(std::string_view text);
// The text without its last, then its last two, trailing " (...)" groups: 0, 1 or 2 texts.
std::vector<std::string> withoutChromiumSuffixes(std::string_view text);

class DeviceQueries {
 public:
  DeviceQueries(audio::AudioHardware& hardware, power::PowerRegistry& registry)
      : hw_(hardware), registry_(registry) {}

  static audio::PropertyAddress propertyAddress(audio::FourCC selector,
                                                audio::FourCC scope = audio::kScopeGlobal);

  std::optional<std::uint32_t> propertySize(audio::ObjectID object, audio::FourCC selector,
                                            audio::FourCC scope = audio::kScopeGlobal);
  std::optional<std::uint32_t> uint32Property(audio::ObjectID object, audio::FourCC selector,
                                              audio::FourCC scope = audio::kScopeGlobal);
  std::optional<std::string> stringProperty(audio::ObjectID object, audio::FourCC selector);

  // The device ids the system lists, in its order; empty when they cannot be read.
  std::vector<audio::ObjectID> allDeviceIDs();
  // At least one input stream.
  bool hasInputStreams(audio::ObjectID device);
  bool isLidSideInput(audio::ObjectID device, std::string_view uid,
                      std::optional<std::uint32_t> rawTransport);
  // Every device with an input stream and a readable uid and name, in system order.
  std::vector<EnumeratedInput> enumerateInputs();
  std::vector<InputDevice> inputDevices();
  std::optional<audio::ObjectID> defaultInputDeviceID();
  bool isLidClosed();
  // The default input device when it is in `devices` and not muted by a closed lid.
  std::optional<InputDevice> autoPick(const std::vector<InputDevice>& devices, bool lidClosed);
  Resolution resolve(const std::vector<std::string>& candidates,
                     const std::vector<InputDevice>& devices,
                     const std::optional<std::string>& excluding, bool strictTop);
  // Positive nominal sample rate, or absent.
  std::optional<double> nominalSampleRate(audio::ObjectID device);

 private:
  audio::AudioHardware& hw_;
  power::PowerRegistry& registry_;
};

}  // namespace orvix::devices
