// In-memory audio hardware for the stand-in desktop. Its objects and properties come from the
// "audio" section of the stand-in desktop file (format in AUDIO_FORMAT.md beside this file) and
// it answers every AudioHardware call deterministically from that data.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvix/platform/audio.h"
#include "src/property_listeners.h"

namespace orvix::sim {

class SimAudioHardware : public audio::AudioHardware {
 public:
  SimAudioHardware();
  ~SimAudioHardware() override;

  SimAudioHardware(const SimAudioHardware&) = delete;
  SimAudioHardware& operator=(const SimAudioHardware&) = delete;

  // Replaces the whole state with `audioSection` (null or absent: no objects at all, not even
  // the system object). Entries of the wrong shape are skipped and reported in the returned
  // warnings. Every listener whose properties differ from the previous state (value or error
  // changed, property or object appeared or vanished) gets one call on its queue listing the
  // changed addresses. Values written with setPropertyData are discarded here too.
  // `beforeListeners` runs once the new state is in place and before any listener hears of the
  // change, so that the caller can put the rest of a new desktop in place first.
  std::vector<std::string> load(const nlohmann::json& audioSection,
                                const std::function<void()>& beforeListeners = {});

  // AudioDeviceDuck: present while the section has a "duck" object (device id -> status each call
  // answers, 0 for devices not listed). Every call is recorded, see duckCalls(). The function
  // stays callable after a reload without "duck", as a resolved address would, answering 0.
  audio::DuckFunction lookUpAudioDeviceDuck() override;
  struct DuckCall {
    audio::ObjectID device = 0;
    float level = 0;
    float rampSeconds = 0;
    bool operator==(const DuckCall&) const = default;
  };
  std::vector<DuckCall> duckCalls() const;
  // How often lookUpAudioDeviceDuck() was called.
  std::uint64_t duckLookups() const { return duckLookups_.load(); }

  // Number of queries answered so far (getPropertyDataSize, getPropertyData, hasProperty and
  // isPropertySettable), each being a round trip to the audio server on the real system.
  std::uint64_t readCount() const { return reads_.load(std::memory_order_relaxed); }

  // What the stand-in's own services (the input unit) see of a device: whether it exists with an
  // input stream (a non-empty 'stm#' list in scope 'inpt'), its nominal rate ('nsrt', global; 0
  // when unreadable) and its input channel count (the sum of the 'slay' input buffers). Answered
  // from memory: not counted in readCount(), never delayed, and it does not allocate.
  struct DeviceView {
    bool hasInput = false;
    double nominalRate = 0;
    std::uint32_t inputChannels = 0;
  };
  DeviceView deviceView(audio::ObjectID device) const;

  audio::OSStatus getPropertyDataSize(audio::ObjectID object, const audio::PropertyAddress& address,
                                      std::uint32_t& size) override;
  audio::OSStatus getPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  audio::PropertyData& out) override;
  bool hasProperty(audio::ObjectID object, const audio::PropertyAddress& address) override;
  audio::OSStatus isPropertySettable(audio::ObjectID object, const audio::PropertyAddress& address,
                                     bool& settable) override;
  // On a settable property the new value stays in memory until the next load() replaces the
  // state; listeners are told when the value actually changed.
  audio::OSStatus setPropertyData(audio::ObjectID object, const audio::PropertyAddress& address,
                                  const audio::PropertyData& data) override;
  // Registration needs the object to exist, except for the system object, which always exists
  // on the real system and may only show up with a later load() here. Registering the same
  // listener twice keeps one registration.
  audio::OSStatus addPropertyListener(audio::ObjectID object, const audio::PropertyAddress& address,
                                      orvix::SerialQueue& queue,
                                      audio::ListenerBlock block) override;
  // After this returns the block is not started again for this registration (a call already
  // running on the queue may still finish).
  audio::OSStatus removePropertyListener(audio::ObjectID object,
                                         const audio::PropertyAddress& address,
                                         orvix::SerialQueue& queue,
                                         const audio::ListenerBlock& block) override;

  // The stored state of one property, as described by the JSON section.
  struct Property {
    std::optional<audio::PropertyData> value;  // absent when the property answers `error`
    audio::OSStatus error = audio::noErr;
    bool settable = false;
    std::chrono::milliseconds delay{0};
  };
  using ObjectProperties = std::map<audio::PropertyAddress, Property>;
  using State = std::map<audio::ObjectID, ObjectProperties>;

 private:
  using Changes = audio::PropertyListeners::Changes;

  std::atomic<std::uint64_t> reads_{0};

  // Serialises load() and setPropertyData() from diff to notification, so that notifications
  // reach each queue in state order.
  std::mutex changeMutex_;
  mutable std::shared_mutex stateMutex_;
  State state_;

  audio::PropertyListeners listeners_;

  mutable std::mutex duckMutex_;
  std::optional<std::map<audio::ObjectID, audio::OSStatus>> duck_;
  std::vector<DuckCall> duckCalls_;
  std::atomic<std::uint64_t> duckLookups_{0};
};

// A status written in the stand-in file: four characters ("who?") or an integer (signed, or the
// unsigned bit pattern of the code). nullopt for anything else.
std::optional<audio::OSStatus> statusFromJson(const nlohmann::json& j);
// An integer from 0 to 2^32-1 (whether the JSON holds it signed or unsigned); nullopt otherwise.
std::optional<std::uint32_t> u32FromJson(const nlohmann::json& j);

}  // namespace orvix::sim
