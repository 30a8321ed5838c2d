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

// What one property answers: a value, or an error status (value absent).
struct PropertyAnswer {
  std::optional<audio::PropertyData> value;
  audio::OSStatus error = audio::noErr;

  friend bool operator==(const PropertyAnswer&, const PropertyAnswer&) = default;
};
using PropertyTable = std::map<audio::PropertyAddress, PropertyAnswer>;

inline constexpr audio::FourCC kTransportBuiltIn = audio::fourCC("bltn");
inline constexpr audio::FourCC kDataSourceInternalMic = audio::fourCC("imic");
inline constexpr audio::FourCC kDataSourceExternalMic = audio::fourCC("emic");

// A device that belongs to the machine: form factor "internal", or a PCI sound card whose
// active port is built in.
bool isBuiltIn(const PulseDevice& device);
// 'bltn' for built-in devices, else from device.bus; nullopt when the bus is unknown.
std::optional<audio::FourCC> transportType(const PulseDevice& device);
// 'imic' / 'emic' from the active port of a source; nullopt without ports.
std::optional<audio::FourCC> dataSource(const PulseDevice& device);

PropertyTable deviceProperties(const PulseDevice& device);
// The system object: 'dev#' (input devices, then output devices, monitors left out), 'dIn ' and
// 'dOut'.
PropertyTable systemProperties(const PulseSnapshot& snapshot);
// The system object while the server cannot be reached: every property answers `error`.
PropertyTable unreachableSystemProperties(audio::OSStatus error);

}  // namespace orvix::linuxbackend
