#include "linux/pulse_device_model.h"

#include <pulse/def.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace orvix::linuxbackend {

using audio::FourCC;
using audio::fourCC;
using audio::PropertyAddress;
using audio::PropertyData;

namespace {

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

const PulsePort* activePort(const PulseDevice& device) {
  if (!device.activePort) return nullptr;
  for (const auto& port : device.ports) {
    if (port.name == *device.activePort) return &port;
  }
  return nullptr;
}

// Port types that are always something plugged in from outside.
bool isExternalPortType(int type) {
  switch (type) {
    case PA_DEVICE_PORT_TYPE_UNKNOWN:
    case PA_DEVICE_PORT_TYPE_SPEAKER:
    case PA_DEVICE_PORT_TYPE_MIC:
    case PA_DEVICE_PORT_TYPE_EARPIECE:
    case PA_DEVICE_PORT_TYPE_ANALOG:
      return false;
    default:
      return true;
  }
}

// A port of a PCI sound card that belongs to the machine: its name says "internal", or it is an
// analog port without jack detection (nothing can be plugged into it) and of no external type.
bool isBuiltInPort(const PulsePort& port) {
  if (contains(port.name, "internal")) return true;
  return port.name.rfind("analog-", 0) == 0 && port.available == PA_PORT_AVAILABLE_UNKNOWN &&
         !isExternalPortType(port.type);
}

bool containsNoCase(std::string_view text, std::string_view piece) {
  return std::search(text.begin(), text.end(), piece.begin(), piece.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// A port to put on one's head: of a headphones or headset type, or, where the server does not
// type its ports, named so ("analog-output-headphones", "[Out] Headphones").
bool isHeadphonesPort(const PulsePort& port) {
  if (port.type == PA_DEVICE_PORT_TYPE_HEADPHONES || port.type == PA_DEVICE_PORT_TYPE_HEADSET) {
    return true;
  }
  return port.type == PA_DEVICE_PORT_TYPE_UNKNOWN &&
         (containsNoCase(port.name, "headphone") || containsNoCase(port.name, "headset"));
}

bool isHdmiPort(const PulsePort& port) {
  return port.type == PA_DEVICE_PORT_TYPE_HDMI || port.name.rfind("hdmi-", 0) == 0;
}

bool isBluetooth(const PulseDevice& device) {
  return device.bus == "bluetooth" || (device.api && device.api->rfind("bluez", 0) == 0);
}

FourCC codeOf(std::string_view text) {
  char c[4] = {' ', ' ', ' ', ' '};
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i)
    c[i] = text[i];
  return (FourCC{static_cast<unsigned char>(c[0])} << 24) |
         (FourCC{static_cast<unsigned char>(c[1])} << 16) |
         (FourCC{static_cast<unsigned char>(c[2])} << 8) | FourCC{static_cast<unsigned char>(c[3])};
}

PropertyAnswer value(PropertyData data) {
  return PropertyAnswer{std::move(data), audio::noErr};
}

PropertyAnswer settableValue(PropertyData data) {
  return PropertyAnswer{std::move(data), audio::noErr, true};
}

PropertyAnswer failure(audio::OSStatus status) {
  return PropertyAnswer{std::nullopt, status};
}

}  // namespace

bool isBuiltIn(const PulseDevice& device) {
  if (device.formFactor == "internal") return true;
  if (device.bus != "pci") return false;
  const PulsePort* port = activePort(device);
  if (!port) return false;
  // Headphones plugged into the machine's own sound card are the machine's output, as its
  // speakers are.
  return isBuiltInPort(*port) || (!device.isSource && isHeadphonesPort(*port));
}

std::optional<FourCC> transportType(const PulseDevice& device) {
  if (isBuiltIn(device)) return kTransportBuiltIn;
  if (isBluetooth(device)) {
    // LE Audio profiles (BAP) are only offered by servers that name them so.
    const bool le = device.bluetoothProfile && device.bluetoothProfile->rfind("bap", 0) == 0;
    return le ? kTransportBluetoothLE : kTransportBluetooth;
  }
  if (!device.isSource) {
    const PulsePort* port = activePort(device);
    if (port && isHdmiPort(*port)) return fourCC("hdmi");
  }
  if (!device.bus) return std::nullopt;
  static const std::pair<std::string_view, FourCC> kBuses[] = {
      {"bluetooth", fourCC("blue")},   {"usb", fourCC("usb ")},         {"pci", fourCC("pci ")},
      {"firewire", fourCC("1394")},    {"thunderbolt", fourCC("thun")}, {"hdmi", fourCC("hdmi")},
      {"displayport", fourCC("dprt")},
  };
  for (const auto& [bus, code] : kBuses) {
    if (*device.bus == bus) return code;
  }
  return codeOf(*device.bus);
}

std::optional<FourCC> dataSource(const PulseDevice& device) {
  const PulsePort* port = activePort(device);
  if (!port) return std::nullopt;
  if (device.isSource) {
    return contains(port->name, "internal") ? kDataSourceInternalMic : kDataSourceExternalMic;
  }
  if (!isBuiltIn(device)) return std::nullopt;
  return isHeadphonesPort(*port) ? kDataSourceHeadphones : kDataSourceInternalSpeaker;
}

PropertyTable deviceProperties(const PulseDevice& d) {
  using namespace audio;
  const FourCC own = d.isSource ? kScopeInput : kScopeOutput;
  const FourCC other = d.isSource ? kScopeOutput : kScopeInput;
  PropertyTable t;
  t[{kPropertyDeviceUID, kScopeGlobal}] = value(d.name);
  t[{kPropertyName, kScopeGlobal}] = value(d.description);
  t[{kPropertyNominalSampleRate, kScopeGlobal}] = value(static_cast<double>(d.rate));
  if (auto code = transportType(d)) t[{kPropertyTransportType, kScopeGlobal}] = value(*code);
  t[{kPropertyStreams, kScopeGlobal}] = value(std::vector<ObjectID>{d.streamId});
  t[{kPropertyStreams, own}] = value(std::vector<ObjectID>{d.streamId});
  t[{kPropertyStreams, other}] = value(std::vector<ObjectID>{});
  t[{kPropertyStreamConfiguration, own}] = value(StreamConfiguration{{d.channels}});
  t[{kPropertyStreamConfiguration, other}] = value(StreamConfiguration{});
  t[{kPropertyMute, own}] = settableValue(std::uint32_t{d.mute ? 1u : 0u});
  if (auto code = dataSource(d)) t[{kPropertyDataSource, own}] = value(*code);
  return t;
}

PropertyTable systemProperties(const PulseSnapshot& s) {
  using namespace audio;
  PropertyTable t;
  std::vector<ObjectID> devices;
  std::optional<ObjectID> defaultInput;
  std::optional<ObjectID> defaultOutput;
  for (const auto& d : s.sources) {
    if (d.isMonitor) continue;
    devices.push_back(d.id);
    if (d.name == s.server.defaultSourceName) defaultInput = d.id;
  }
  for (const auto& d : s.sinks) {
    devices.push_back(d.id);
    if (d.name == s.server.defaultSinkName) defaultOutput = d.id;
  }
  t[{kPropertyDevices, kScopeGlobal}] = value(std::move(devices));
  t[{kPropertyDefaultInputDevice, kScopeGlobal}] =
      defaultInput ? value(*defaultInput) : failure(kAudioHardwareUnspecifiedError);
  t[{kPropertyDefaultOutputDevice, kScopeGlobal}] =
      defaultOutput ? value(*defaultOutput) : failure(kAudioHardwareUnspecifiedError);
  std::vector<ObjectID> processes;
  for (const auto& [id, table] : processProperties(s))
    processes.push_back(id);
  t[{kPropertyProcessObjects, kScopeGlobal}] = value(std::move(processes));
  return t;
}

std::string bundleIdOf(const PulseStream& stream) {
  if (stream.processBinary && !stream.processBinary->empty()) return *stream.processBinary;
  return stream.applicationId.value_or("");
}

std::map<audio::ObjectID, PropertyTable> processProperties(const PulseSnapshot& s) {
  using namespace audio;
  std::map<ObjectID, PropertyTable> out;
  for (const auto* list : {&s.playbacks, &s.recordings}) {
    for (const auto& stream : *list) {
      if (stream.processObject == kUnknownObject) continue;
      auto [found, added] = out.try_emplace(stream.processObject);
      PropertyTable& t = found->second;
      if (added) {
        t[{kPropertyProcessBundleID, kScopeGlobal}] = value(bundleIdOf(stream));
        t[{kPropertyProcessIsRunningOutput, kScopeGlobal}] = value(std::uint32_t{0});
        t[{kPropertyProcessIsRunningInput, kScopeGlobal}] = value(std::uint32_t{0});
        std::uint32_t pid = 0;
        const std::string text = stream.processId.value_or("");
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
          t[{kPropertyProcessPID, kScopeGlobal}] = value(pid);
        }
      }
      if (!stream.corked) {
        const FourCC running =
            stream.playback ? kPropertyProcessIsRunningOutput : kPropertyProcessIsRunningInput;
        t[{running, kScopeGlobal}] = value(std::uint32_t{1});
      }
    }
  }
  return out;
}

PropertyTable unreachableSystemProperties(audio::OSStatus error) {
  using namespace audio;
  PropertyTable t;
  for (FourCC selector : {kPropertyDevices, kPropertyDefaultInputDevice,
                          kPropertyDefaultOutputDevice, kPropertyProcessObjects}) {
    t[{selector, kScopeGlobal}] = failure(error);
  }
  return t;
}

}  // namespace orvix::linuxbackend
