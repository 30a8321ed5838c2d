// How sound-server devices appear as audio objects: the property tables of the system object, of a
// device and of a stream, computed from what the server reports. Pure functions, so that the
// rules (transport type, built-in devices, data sources) can be checked without a server. The
// rules are described in README.md beside this file.
#pragma once

#include <map>
#include <optional>

#include "linux/pulse_connection.h"
#include "orvix/platform/audio.h"

namespace orvix::linuxbackend {

// What one property answers: a value, or an error status (value absent); and whether it can be
// set.
struct PropertyAnswer {
  std::optional<audio::PropertyData> value;
  audio::OSStatus error = audio::noErr;
  bool settable = false;

  friend bool operator==(const PropertyAnswer&, const PropertyAnswer&) = default;
};
using PropertyTable = std::map<audio::PropertyAddress, PropertyAnswer>;

inline constexpr audio::FourCC kTransportBuiltIn = audio::fourCC("bltn");
inline constexpr audio::FourCC kDataSourceInternalMic = audio::fourCC("imic");
inline constexpr audio::FourCC kDataSourceExternalMic = audio::fourCC("emic");
inline constexpr audio::FourCC kDataSourceHeadphones = audio::fourCC("hdpn");
inline constexpr audio::FourCC kDataSourceInternalSpeaker = audio::fourCC("ispk");
inline constexpr audio::FourCC kTransportBluetooth = audio::fourCC("blue");
inline constexpr audio::FourCC kTransportBluetoothLE = audio::fourCC("blea");

// A device that belongs to the machine: form factor "internal", or a PCI sound card whose
// active port is built in; for a sink also a PCI card's headphone jack.
bool isBuiltIn(const PulseDevice& device);
// 'bltn' for built-in devices, 'blue' / 'blea' for Bluetooth ones, else from device.bus (an
// HDMI port of a sink: 'hdmi'); nullopt when the bus is unknown.
std::optional<audio::FourCC> transportType(const PulseDevice& device);
// From the active port: 'imic' / 'emic' for a source; 'hdpn' / 'ispk' for a built-in sink.
// nullopt without an active port, and for sinks that are not built in.
std::optional<audio::FourCC> dataSource(const PulseDevice& device);

PropertyTable deviceProperties(const PulseDevice& device);
// The system object: 'dev#' (input devices, then output devices, monitors left out), 'dIn ',
// 'dOut' and 'prs#' (the process objects of processProperties, by id).
PropertyTable systemProperties(const PulseSnapshot& snapshot);
// One table per process that has a stream on the server: 'ppid', 'pbid', 'piro', 'piri'.
std::map<audio::ObjectID, PropertyTable> processProperties(const PulseSnapshot& snapshot);
// The bundle-like identifier of a stream's process: its binary name, else its application.id,
// else empty.
std::string bundleIdOf(const PulseStream& stream);
// The system object while the server cannot be reached: every property answers `error`.
PropertyTable unreachableSystemProperties(audio::OSStatus error);

}  // namespace orvix::linuxbackend
