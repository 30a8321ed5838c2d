// Audio hardware access modelled on the Core Audio object/property model.
//
// Every audio entity (the system, a device, a stream, a client process) is an object identified
// by a 32-bit id. Its state is read through properties addressed by (selector, scope, element).
// The interface below is one-to-one with the AudioObject* calls so that the macOS backend is a
// straight pass-through; the other backends reproduce the same status codes and data shapes.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvix {
class SerialQueue;
}

namespace orvix::audio {

using FourCC = std::uint32_t;
using OSStatus = std::int32_t;
using ObjectID = std::uint32_t;

// Builds a four-character code in reading order: fourCC("dev#") == 0x64657623.
constexpr FourCC fourCC(const char (&s)[5]) {
  return (FourCC{static_cast<unsigned char>(s[0])} << 24) |
         (FourCC{static_cast<unsigned char>(s[1])} << 16) |
         (FourCC{static_cast<unsigned char>(s[2])} << 8) | FourCC{static_cast<unsigned char>(s[3])};
}

// Four printable characters as text ("dev#"), anything else as hex ("0xFFFFFFFF").
std::string fourCCToString(FourCC code);
// "noErr", a four-character status in quotes ("'who?'"), or the decimal value.
std::string statusToString(OSStatus status);

inline constexpr ObjectID kUnknownObject = 0;
inline constexpr ObjectID kSystemObject = 1;

inline constexpr std::uint32_t kElementMain = 0;

inline constexpr FourCC kScopeGlobal = fourCC("glob");
inline constexpr FourCC kScopeInput = fourCC("inpt");
inline constexpr FourCC kScopeOutput = fourCC("outp");

// Wildcards are only meaningful in listener registrations: they match any changed address.
inline constexpr FourCC kPropertyWildcardSelector = fourCC("****");
inline constexpr FourCC kPropertyWildcardScope = fourCC("****");
inline constexpr std::uint32_t kPropertyWildcardElement = 0xFFFFFFFFu;

// System object.
inline constexpr FourCC kPropertyDevices = fourCC("dev#");              // object ids
inline constexpr FourCC kPropertyDefaultInputDevice = fourCC("dIn ");   // UInt32 object id
inline constexpr FourCC kPropertyDefaultOutputDevice = fourCC("dOut");  // UInt32 object id
inline constexpr FourCC kPropertyProcessObjects = fourCC("prs#");       // object ids
// Devices.
inline constexpr FourCC kPropertyDeviceUID = fourCC("uid ");            // string
inline constexpr FourCC kPropertyName = fourCC("lnam");                 // string
inline constexpr FourCC kPropertyTransportType = fourCC("tran");        // UInt32 four-char code
inline constexpr FourCC kPropertyStreams = fourCC("stm#");              // object ids
inline constexpr FourCC kPropertyStreamConfiguration = fourCC("slay");  // StreamConfiguration
inline constexpr FourCC kPropertyDataSource = fourCC("ssrc");           // UInt32 four-char code
inline constexpr FourCC kPropertyNominalSampleRate = fourCC("nsrt");    // Float64
inline constexpr FourCC kPropertyMute = fourCC("mute");                 // UInt32 0/1
// Process objects.
inline constexpr FourCC kPropertyProcessPID = fourCC("ppid");              // UInt32 (pid_t)
inline constexpr FourCC kPropertyProcessBundleID = fourCC("pbid");         // string
inline constexpr FourCC kPropertyProcessIsRunningInput = fourCC("piri");   // UInt32 0/1
inline constexpr FourCC kPropertyProcessIsRunningOutput = fourCC("piro");  // UInt32 0/1

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError =
    static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError =
    static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError =
    static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCC("unop"));

struct PropertyAddress {
  FourCC selector = 0;
  FourCC scope = kScopeGlobal;
  std::uint32_t element = kElementMain;

  friend auto operator<=>(const PropertyAddress&, const PropertyAddress&) = default;
};

// True when a registered (possibly wildcard) address covers a concrete changed address.
bool addressMatches(const PropertyAddress& registered, const PropertyAddress& changed);

// The buffer layout of a stream direction: one entry per buffer with its channel count
// (an AudioBufferList reduced to what callers look at).
struct StreamConfiguration {
  std::vector<std::uint32_t> channelsPerBuffer;

  friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// The data of one property. The selector decides which alternative a backend produces:
//   std::uint32_t          UInt32 (ids, flags, four-char codes)
//   double                 Float64
//   std::vector<ObjectID>  AudioObjectID arrays
//   std::string            UTF-8 text (a CFStringRef on macOS, converted by the backend)
//   StreamConfiguration    AudioBufferList
//   std::vector<uint8_t>   raw bytes for anything else
using PropertyData = std::variant<std::uint32_t, double, std::vector<ObjectID>, std::string,
                                  StreamConfiguration, std::vector<std::uint8_t>>;

// The byte size the native call reports for this data: 4, 8, 4*n, sizeof(CFStringRef),
// 4 + 16*buffers (AudioBufferList header plus one AudioBuffer each), or n.
std::uint32_t dataSize(const PropertyData& data);

// Called with every address of the object that changed since the last call. Two registrations
// are the same listener when object, address, queue and block pointer are all equal.
using ListenerBlock =
    std::shared_ptr<const std::function<void(const std::vector<PropertyAddress>&)>>;

// AudioDeviceDuck(device, level, start time (always now), ramp duration): lowers a device's
// output for other sound to `level` (1 restores it) over `rampSeconds`.
using DuckFunction = std::function<OSStatus(ObjectID device, float level, float rampSeconds)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // AudioDeviceDuck, looked up by name at run time as it is not public API: an empty function
  // where the system has none. Backends without one keep this default.
  virtual DuckFunction lookUpAudioDeviceDuck() { return {}; }

  // AudioObjectGetPropertyDataSize
  virtual OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t& size) = 0;
  // AudioObjectGetPropertyData; `out` is left untouched unless the status is noErr.
  virtual OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                                   PropertyData& out) = 0;
  // AudioObjectHasProperty
  virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
  // AudioObjectIsPropertySettable
  virtual OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                                      bool& settable) = 0;
  // AudioObjectSetPropertyData
  virtual OSStatus setPropertyData(ObjectID object, const PropertyAddress& address,
                                   const PropertyData& data) = 0;
  // AudioObjectAddPropertyListenerBlock: `block` runs later on `queue` after the property
  // changed. The queue must outlive the registration.
  virtual OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       orvix::SerialQueue& queue, ListenerBlock block) = 0;
  // AudioObjectRemovePropertyListenerBlock
  virtual OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                          orvix::SerialQueue& queue,
                                          const ListenerBlock& block) = 0;
};

// Typed reads: nullopt (or an empty list) on any non-zero status or when the property holds a
// different kind of data than asked for.
std::optional<std::uint32_t> readU32(AudioHardware& hw, ObjectID object,
                                     const PropertyAddress& address);
std::optional<double> readF64(AudioHardware& hw, ObjectID object, const PropertyAddress& address);
std::vector<ObjectID> readObjectList(AudioHardware& hw, ObjectID object,
                                     const PropertyAddress& address);
std::optional<std::string> readString(AudioHardware& hw, ObjectID object,
                                      const PropertyAddress& address);
std::optional<StreamConfiguration> readStreamConfiguration(AudioHardware& hw, ObjectID object,
                                                           const PropertyAddress& address);

}  // namespace orvix::audio
