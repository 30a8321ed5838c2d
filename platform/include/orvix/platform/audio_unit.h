// The input audio unit, modelled on an AudioToolbox output unit of the hardware-abstraction kind
// (type 'auou', subtype 'ahal'): one unit object bound to one input device, configured through
// properties addressed by (property id, scope, element), delivering each input slice by calling
// an input callback on the platform's audio thread, inside which the callback pulls the slice with
// render(). The calls are one-to-one with AudioComponent*/AudioUnit* so that a macOS backend is a
// straight pass-through.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "orvix/platform/audio.h"

namespace orvix::audio {

// ---- stream formats (AudioStreamBasicDescription) --------------------------------------------

inline constexpr FourCC kAudioFormatLinearPCM = fourCC("lpcm");

inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
// Float, packed, non-interleaved: 41.
inline constexpr std::uint32_t kAudioFormatFlagsNativeFloatNonInterleaved =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

struct StreamBasicDescription {
  double sampleRate = 0;
  FourCC formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  friend bool operator==(const StreamBasicDescription&, const StreamBasicDescription&) = default;
};

// Mono 32-bit float at `rate`, packed, non-interleaved (flags 41, 4 bytes per frame).
StreamBasicDescription monoFloatDescription(double rate);

// ---- components --------------------------------------------------------------------------------

inline constexpr FourCC kAudioUnitType_Output = fourCC("auou");
inline constexpr FourCC kAudioUnitSubType_HALOutput = fourCC("ahal");
inline constexpr FourCC kAudioUnitManufacturer_Apple = fourCC("appl");

struct ComponentDescription {
  FourCC componentType = 0;
  FourCC componentSubType = 0;
  FourCC componentManufacturer = 0;
  std::uint32_t componentFlags = 0;
  std::uint32_t componentFlagsMask = 0;
};

// An opaque handle to an installed component (AudioComponent); null means none.
using AudioComponent = const void*;

// ---- unit properties -------------------------------------------------------------------------

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;            // SBD
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;  // UInt32
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;  // UInt32 id
// UInt32 0/1, read only: whether the unit runs. It changes by itself when the platform ends the
// unit's stream (the device failed, the audio service restarted or took the stream away).
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_IsRunning = 2001;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;  // UInt32 0/1
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;  // callback

// AudioUnit error codes.
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
// Hardware errors a unit passes through.
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCC("!dev"));

struct AudioTimeStamp {
  double sampleTime = 0;       // frames delivered by this unit since it started
  std::uint64_t hostTime = 0;  // monotonic nanoseconds when the slice was captured
};

// One buffer of an AudioBufferList. The input unit's client format is mono non-interleaved, so
// render() always fills exactly one buffer.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};
struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer buffers[1];
};

// AURenderCallback, used as the input callback: the platform calls it on its audio thread when an
// input slice of `numberFrames` frames is available. The callback fetches it with render().
using RenderCallback = OSStatus (*)(void* refCon, std::uint32_t* ioActionFlags,
                                    const AudioTimeStamp* timeStamp, std::uint32_t busNumber,
                                    std::uint32_t numberFrames);
struct RenderCallbackStruct {
  RenderCallback inputProc = nullptr;
  void* inputProcRefCon = nullptr;

  friend bool operator==(const RenderCallbackStruct&, const RenderCallbackStruct&) = default;
};

// AudioUnitPropertyListenerProc: told that property `id` of `unit` changed. Called on a thread of
// the platform's (possibly the audio thread), so it must only hand the news on, never block or
// call back into the unit.
class AudioUnit;
using AudioUnitPropertyListenerProc = void (*)(void* refCon, AudioUnit* unit,
                                               AudioUnitPropertyID id, AudioUnitScope scope,
                                               AudioUnitElement element);

// The data of one unit property; the property id fixes the alternative.
using UnitPropertyValue = std::variant<std::uint32_t, StreamBasicDescription, RenderCallbackStruct>;

class AudioUnit {
 public:
  virtual ~AudioUnit() = default;

  // AudioUnitSetProperty / AudioUnitGetProperty. `out` is untouched unless the status is noErr.
  virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                               AudioUnitElement element, const UnitPropertyValue& value) = 0;
  virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                               AudioUnitElement element, UnitPropertyValue& out) = 0;
  // AudioUnitAddPropertyListener / AudioUnitRemovePropertyListenerWithUserData. Units here
  // report kAudioOutputUnitProperty_IsRunning (kAudioUnitErr_InvalidProperty for other ids);
  // the same proc and refCon twice is one registration. After removal returns the proc is not
  // called again for it.
  virtual OSStatus addPropertyListener(AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc,
                                       void* refCon) = 0;
  virtual OSStatus removePropertyListener(AudioUnitPropertyID id,
                                          AudioUnitPropertyListenerProc proc, void* refCon) = 0;
  // AudioUnitInitialize / AudioUnitUninitialize.
  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  // AudioOutputUnitStart / AudioOutputUnitStop. After stop() returns the input callback is not
  // running and is not called again until the next start().
  virtual OSStatus start() = 0;
  virtual OSStatus stop() = 0;
  // AudioUnitRender: only inside the input callback, on the audio thread. Copies the slice being
  // delivered (`numberFrames` frames, element 1) into `data`, whose one buffer must hold
  // numberFrames * 4 bytes. Must not allocate or block.
  virtual OSStatus render(std::uint32_t* ioActionFlags, const AudioTimeStamp* timeStamp,
                          std::uint32_t busNumber, std::uint32_t numberFrames,
                          AudioBufferList& data) = 0;
};

// Finding components and making unit instances (AudioComponentFindNext, AudioComponentInstanceNew).
class AudioComponents {
 public:
  virtual ~AudioComponents() = default;
  // The next component after `after` (null: the first) matching `description`; null when none.
  virtual AudioComponent findNext(AudioComponent after,
                                  const ComponentDescription& description) = 0;
  // A new instance of `component`. On success `out` holds it (a platform may in principle answer
  // noErr with no instance).
  virtual OSStatus newInstance(AudioComponent component, std::unique_ptr<AudioUnit>& out) = 0;
};

}  // namespace orvix::audio
