// The property-listener registrations of an audio hardware backend and their delivery, shared by
// the backends: one call per (object, queue, block) with the changed addresses that block
// registered for, posted to its queue; a registration removed after a call was posted drops out of
// that call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvix/platform/audio.h"

namespace orvix::audio {

class PropertyListeners {
 public:
  using Changes = std::map<ObjectID, std::vector<PropertyAddress>>;

  PropertyListeners() = default;
  // Calls already posted become no-ops: their queues may outlive the backend.
  ~PropertyListeners();
  PropertyListeners(const PropertyListeners&) = delete;
  PropertyListeners& operator=(const PropertyListeners&) = delete;

  // False when this very registration (object, address, queue and block) exists already.
  bool add(ObjectID object, const PropertyAddress& address, SerialQueue& queue,
           ListenerBlock block);
  // noErr, or kAudioHardwareIllegalOperationError for an unknown registration. After this
  // returns the block is not started again for this registration, and nothing more is posted
  // to its queue.
  OSStatus remove(ObjectID object, const PropertyAddress& address, SerialQueue& queue,
                  const ListenerBlock& block);
  bool empty();
  // Posts the calls for `changes`.
  void notify(const Changes& changes);

 private:
  struct Registration;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace orvix::audio
