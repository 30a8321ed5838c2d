#include "src/property_listeners.h"

#include <algorithm>
#include <atomic>

#include "orvix/common/serial_queue.h"

namespace orvix::audio {

struct PropertyListeners::Registration {
  ObjectID object;
  PropertyAddress address;
  SerialQueue* queue;
  ListenerBlock block;
  // Cleared on removal (and when the registry goes away) so that calls already posted to the
  // queue leave this registration's addresses out.
  std::atomic<bool> active{true};

  bool is(ObjectID o, const PropertyAddress& a, const SerialQueue& q,
          const ListenerBlock& b) const {
    return object == o && address == a && queue == &q && block == b;
  }
};

PropertyListeners::~PropertyListeners() {
  std::lock_guard lock(mutex_);
  for (auto& registration : registrations_)
    registration->active = false;
}

bool PropertyListeners::add(ObjectID object, const PropertyAddress& address, SerialQueue& queue,
                            ListenerBlock block) {
  std::lock_guard lock(mutex_);
  for (const auto& r : registrations_) {
    if (r->is(object, address, queue, block)) return false;
  }
  auto registration = std::make_shared<Registration>();
  registration->object = object;
  registration->address = address;
  registration->queue = &queue;
  registration->block = std::move(block);
  registrations_.push_back(std::move(registration));
  return true;
}

OSStatus PropertyListeners::remove(ObjectID object, const PropertyAddress& address,
                                   SerialQueue& queue, const ListenerBlock& block) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const auto& r) { return r->is(object, address, queue, block); });
  if (it == registrations_.end()) return kAudioHardwareIllegalOperationError;
  (*it)->active = false;
  registrations_.erase(it);
  return noErr;
}

bool PropertyListeners::empty() {
  std::lock_guard lock(mutex_);
  return registrations_.empty();
}

void PropertyListeners::notify(const Changes& changes) {
  if (changes.empty()) return;

  // One delivery per (object, queue, block): the same block registered for several addresses of
  // an object hears about all of them in one call.
  struct Delivery {
    ObjectID object;
    SerialQueue* queue;
    ListenerBlock block;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<PropertyAddress> addresses;
  };
  std::vector<Delivery> deliveries;
  // Held until every call is posted: once remove() returns, nothing is posted to that
  // registration's queue any more, so the queue may go away.
  std::lock_guard lock(mutex_);
  for (const auto& registration : registrations_) {
    const auto changed = changes.find(registration->object);
    if (changed == changes.end()) continue;
    std::vector<PropertyAddress> matched;
    for (const auto& address : changed->second) {
      if (addressMatches(registration->address, address)) matched.push_back(address);
    }
    if (matched.empty()) continue;

    auto delivery = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
      return d.object == registration->object && d.queue == registration->queue &&
             d.block == registration->block;
    });
    if (delivery == deliveries.end()) {
      delivery = deliveries.insert(
          deliveries.end(),
          Delivery{registration->object, registration->queue, registration->block, {}, {}});
    }
    delivery->registrations.push_back(registration);
    for (const auto& address : matched) {
      if (std::find(delivery->addresses.begin(), delivery->addresses.end(), address) ==
          delivery->addresses.end()) {
        delivery->addresses.push_back(address);
      }
    }
  }

  for (auto& delivery : deliveries) {
    delivery.queue->async([registrations = std::move(delivery.registrations),
                           block = delivery.block, addresses = std::move(delivery.addresses)] {
      // Registrations removed since posting drop out; only their addresses are withheld.
      std::vector<PropertyAddress> live;
      for (const auto& address : addresses) {
        const bool wanted = std::any_of(registrations.begin(), registrations.end(), [&](auto& r) {
          return r->active.load() && addressMatches(r->address, address);
        });
        if (wanted) live.push_back(address);
      }
      if (!live.empty()) (*block)(live);
    });
  }
}

}  // namespace orvix::audio
