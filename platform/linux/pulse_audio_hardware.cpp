#include "linux/pulse_audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

namespace orvix::linuxbackend {

using audio::kAudioHardwareBadObjectError;
using audio::kAudioHardwareIllegalOperationError;
using audio::kAudioHardwareNotRunningError;
using audio::kAudioHardwareUnknownPropertyError;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;
using audio::PropertyAddress;

namespace {

// While listeners wait and the server is away, the state is read again this often.
constexpr std::chrono::milliseconds kReconnectInterval{1000};

// Every address whose answer differs between two tables (appeared, vanished or changed).
std::vector<PropertyAddress> diffTables(const PropertyTable& before, const PropertyTable& after) {
  std::vector<PropertyAddress> changed;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    if (b == after.end() || (a != before.end() && a->first < b->first)) {
      changed.push_back((a++)->first);
    } else if (a == before.end() || b->first < a->first) {
      changed.push_back((b++)->first);
    } else {
      if (!(a->second == b->second)) changed.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return changed;
}

}  // namespace

struct PulseAudioHardware::Registration {
  ObjectID object;
  PropertyAddress address;
  SerialQueue* queue;
  audio::ListenerBlock block;
  // Cleared on removal (and when the hardware goes away) so that calls already posted to the
  // queue become no-ops.
  std::atomic<bool> active{true};
};

PulseAudioHardware::PulseAudioHardware() : PulseAudioHardware(PulseConnection::shared()) {}

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {
  changeHandler_ = connection_->addChangeHandler([this] {
    // On the main-loop thread: only post. Events that arrive while a refresh is waiting to run
    // are covered by it.
    if (!refreshPending_.exchange(true)) worker_.async([this] { refresh(); });
  });
}

PulseAudioHardware::~PulseAudioHardware() {
  connection_->removeChangeHandler(changeHandler_);
  std::lock_guard lock(listenersMutex_);
  for (auto& registration : registrations_)
    registration->active = false;
  registrations_.clear();
}

OSStatus PulseAudioHardware::tableFor(ObjectID object, PropertyTable& out) {
  if (object == audio::kSystemObject) {
    PulseSnapshot snapshot;
    if (connection_->fetchSnapshot(snapshot) != 0) return kAudioHardwareNotRunningError;
    out = systemProperties(snapshot);
    return noErr;
  }
  const auto ref = connection_->lookup(object);
  if (!ref) return kAudioHardwareBadObjectError;
  std::optional<PulseDevice> device;
  if (connection_->fetchDevice(object, device) != 0 || !device) return kAudioHardwareBadObjectError;
  // Monitor sources are not devices here, nor are their streams objects.
  if (device->isMonitor) return kAudioHardwareBadObjectError;
  const bool isStream = ref->kind == PulseConnection::ObjectKind::SourceStream ||
                        ref->kind == PulseConnection::ObjectKind::SinkStream;
  out = isStream ? PropertyTable{} : deviceProperties(*device);
  return noErr;
}

OSStatus PulseAudioHardware::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                                 std::uint32_t& size) {
  audio::PropertyData data;
  const OSStatus status = getPropertyData(object, address, data);
  if (status == noErr) size = audio::dataSize(data);
  return status;
}

OSStatus PulseAudioHardware::getPropertyData(ObjectID object, const PropertyAddress& address,
                                             audio::PropertyData& out) {
  PropertyTable table;
  if (const OSStatus status = tableFor(object, table); status != noErr) return status;
  const auto found = table.find(address);
  if (found == table.end()) return kAudioHardwareUnknownPropertyError;
  if (found->second.error != noErr) return found->second.error;
  out = std::move(*found->second.value);
  return noErr;
}

bool PulseAudioHardware::hasProperty(ObjectID object, const PropertyAddress& address) {
  PropertyTable table;
  return tableFor(object, table) == noErr && table.count(address) > 0;
}

OSStatus PulseAudioHardware::isPropertySettable(ObjectID object, const PropertyAddress& address,
                                                bool& settable) {
  PropertyTable table;
  if (const OSStatus status = tableFor(object, table); status != noErr) return status;
  const auto found = table.find(address);
  if (found == table.end()) return kAudioHardwareUnknownPropertyError;
  if (found->second.error != noErr) return found->second.error;
  settable = false;
  return noErr;
}

OSStatus PulseAudioHardware::setPropertyData(ObjectID object, const PropertyAddress& address,
                                             const audio::PropertyData&) {
  PropertyTable table;
  if (const OSStatus status = tableFor(object, table); status != noErr) return status;
  const auto found = table.find(address);
  if (found == table.end()) return kAudioHardwareUnknownPropertyError;
  if (found->second.error != noErr) return found->second.error;
  return kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioHardware::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                 SerialQueue& queue, audio::ListenerBlock block) {
  if (!block || !*block) return kAudioHardwareIllegalOperationError;
  if (object != audio::kSystemObject) {
    PropertyTable table;
    if (const OSStatus status = tableFor(object, table); status != noErr) return status;
  }
  // On the worker, followed by a read of the state (the first one is only remembered), so that
  // every later change is compared against a state this registration has seen.
  worker_.sync([&] {
    {
      std::lock_guard lock(listenersMutex_);
      for (const auto& r : registrations_) {
        if (r->object == object && r->address == address && r->queue == &queue &&
            r->block == block) {
          return;
        }
      }
    }
    auto registration = std::make_shared<Registration>();
    registration->object = object;
    registration->address = address;
    registration->queue = &queue;
    registration->block = std::move(block);
    {
      std::lock_guard lock(listenersMutex_);
      registrations_.push_back(std::move(registration));
    }
    refresh();
  });
  return noErr;
}

OSStatus PulseAudioHardware::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                    SerialQueue& queue,
                                                    const audio::ListenerBlock& block) {
  std::lock_guard lock(listenersMutex_);
  const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& r) {
    return r->object == object && r->address == address && r->queue == &queue && r->block == block;
  });
  if (it == registrations_.end()) return kAudioHardwareIllegalOperationError;
  (*it)->active = false;
  registrations_.erase(it);
  return noErr;
}

bool PulseAudioHardware::hasRegistrations() {
  std::lock_guard lock(listenersMutex_);
  return !registrations_.empty();
}

void PulseAudioHardware::refresh() {
  refreshPending_ = false;
  if (!hasRegistrations() && !haveObserved_) {
    // Nobody listens: nothing to compare, and reading the state would be wasted.
    return;
  }

  State next;
  PulseSnapshot snapshot;
  const bool reachable = connection_->fetchSnapshot(snapshot) == 0;
  if (reachable) {
    next[audio::kSystemObject] = systemProperties(snapshot);
    for (const auto* list : {&snapshot.sources, &snapshot.sinks}) {
      for (const auto& device : *list) {
        if (device.isMonitor) continue;
        next[device.id] = deviceProperties(device);
        next[device.streamId] = PropertyTable{};
      }
    }
  } else {
    next[audio::kSystemObject] = unreachableSystemProperties(kAudioHardwareNotRunningError);
  }

  Changes changes;
  if (haveObserved_) {
    std::set<ObjectID> ids;
    for (const auto& [id, table] : observed_)
      ids.insert(id);
    for (const auto& [id, table] : next)
      ids.insert(id);
    static const PropertyTable kNone;
    for (ObjectID id : ids) {
      const auto a = observed_.find(id);
      const auto b = next.find(id);
      auto changed =
          diffTables(a == observed_.end() ? kNone : a->second, b == next.end() ? kNone : b->second);
      if (!changed.empty()) changes.emplace(id, std::move(changed));
    }
  }
  observed_ = std::move(next);
  const bool listening = hasRegistrations();
  // With nobody listening the state is not followed any more; the next registration reads it
  // afresh.
  haveObserved_ = listening;
  notify(changes);

  if (!reachable && listening && !retryScheduled_) {
    // The server went away: try again later so that listeners hear when it is back.
    retryScheduled_ = true;
    worker_.asyncAfter(kReconnectInterval, [this] {
      retryScheduled_ = false;
      refresh();
    });
  }
}

void PulseAudioHardware::notify(const Changes& changes) {
  if (changes.empty()) return;

  // One delivery per (object, queue, block): the same block registered for several addresses
  // of an object hears about all of them in one call.
  struct Delivery {
    ObjectID object;
    SerialQueue* queue;
    audio::ListenerBlock block;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<PropertyAddress> addresses;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(listenersMutex_);
    for (const auto& registration : registrations_) {
      const auto changed = changes.find(registration->object);
      if (changed == changes.end()) continue;
      std::vector<PropertyAddress> matched;
      for (const auto& address : changed->second) {
        if (audio::addressMatches(registration->address, address)) matched.push_back(address);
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
  }

  for (auto& delivery : deliveries) {
    delivery.queue->async([registrations = std::move(delivery.registrations),
                           block = delivery.block, addresses = std::move(delivery.addresses)] {
      // Registrations removed since posting drop out; only their addresses are withheld.
      std::vector<PropertyAddress> live;
      for (const auto& address : addresses) {
        const bool wanted = std::any_of(registrations.begin(), registrations.end(), [&](auto& r) {
          return r->active.load() && audio::addressMatches(r->address, address);
        });
        if (wanted) live.push_back(address);
      }
      if (!live.empty()) (*block)(live);
    });
  }
}

}  // namespace orvix::linuxbackend
