#include "linux/pulse_audio_hardware.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "linux/pulse_errors.h"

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

PulseAudioHardware::PulseAudioHardware() : PulseAudioHardware(PulseConnection::shared()) {}

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)),
      ducker_(std::make_shared<PulseDucker>(connection_, ::getpid())) {
  changeHandler_ = connection_->addChangeHandler([this] {
    // On the main-loop thread: only post. Events that arrive while a refresh is waiting to run
    // are covered by it.
    if (!refreshPending_.exchange(true)) worker_.async([this] { refresh(); });
  });
}

PulseAudioHardware::~PulseAudioHardware() {
  connection_->removeChangeHandler(changeHandler_);
}

audio::DuckFunction PulseAudioHardware::lookUpAudioDeviceDuck() {
  return ducker_->function();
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
  if (ref->kind == PulseConnection::ObjectKind::Process) {
    // A process object exists while the process has a stream on the server.
    PulseSnapshot snapshot;
    if (connection_->fetchSnapshot(snapshot) != 0) return kAudioHardwareBadObjectError;
    auto tables = processProperties(snapshot);
    const auto found = tables.find(object);
    if (found == tables.end()) return kAudioHardwareBadObjectError;
    out = std::move(found->second);
    return noErr;
  }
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
  settable = found->second.settable;
  return noErr;
}

OSStatus PulseAudioHardware::setPropertyData(ObjectID object, const PropertyAddress& address,
                                             const audio::PropertyData& data) {
  PropertyTable table;
  if (const OSStatus status = tableFor(object, table); status != noErr) return status;
  const auto found = table.find(address);
  if (found == table.end()) return kAudioHardwareUnknownPropertyError;
  if (found->second.error != noErr) return found->second.error;
  if (!found->second.settable) return kAudioHardwareIllegalOperationError;
  // The one settable property: a device's mute.
  const auto* flag = std::get_if<std::uint32_t>(&data);
  if (!flag) return audio::kAudioHardwareBadPropertySizeError;
  const int error = connection_->setMute(object, *flag != 0);
  if (error == PA_ERR_NOENTITY) return kAudioHardwareBadObjectError;
  return statusForPulseError(error);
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
    if (listeners_.add(object, address, queue, std::move(block))) refresh();
  });
  return noErr;
}

OSStatus PulseAudioHardware::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                    SerialQueue& queue,
                                                    const audio::ListenerBlock& block) {
  return listeners_.remove(object, address, queue, block);
}

void PulseAudioHardware::refresh() {
  refreshPending_ = false;
  if (listeners_.empty() && !haveObserved_) {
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
    for (auto& [id, table] : processProperties(snapshot))
      next[id] = std::move(table);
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
  const bool listening = !listeners_.empty();
  // With nobody listening the state is not followed any more; the next registration reads it
  // afresh.
  haveObserved_ = listening;
  listeners_.notify(changes);

  if (!reachable && listening && !retryScheduled_) {
    // The server went away: try again later so that listeners hear when it is back.
    retryScheduled_ = true;
    worker_.asyncAfter(kReconnectInterval, [this] {
      retryScheduled_ = false;
      refresh();
    });
  }
}

}  // namespace orvix::linuxbackend
