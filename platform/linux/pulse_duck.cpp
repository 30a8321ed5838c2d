#include "linux/pulse_duck.h"

#include <pulse/def.h>
#include <pulse/volume.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "linux/pulse_errors.h"
#include "orvix/common/clock.h"

namespace orvix::linuxbackend {

using audio::kAudioHardwareBadObjectError;
using audio::noErr;
using audio::ObjectID;
using audio::OSStatus;

namespace {

// Records looked at per scan of the folder.
constexpr std::size_t kMaxRecordsPerScan = 64;

template <typename Snapshot>
auto* findPlayback(Snapshot& snapshot, std::uint32_t index) {
  decltype(&snapshot.playbacks.front()) found = nullptr;
  for (auto& s : snapshot.playbacks) {
    if (s.index == index) found = &s;
  }
  return found;
}

// Whether the stream `remembered` names still plays and its volume can be set.
bool stillThere(const PulseSnapshot& snapshot, const DuckedStream& remembered) {
  const PulseStream* live = findPlayback(snapshot, remembered.index);
  return live && live->volumeWritable && sameStream(remembered, *live);
}

// A stream that vanished between listing and changing it needs no change.
bool gone(int error) {
  return error == PA_ERR_NOENTITY || error == PA_ERR_KILLED;
}

// The duckers of the process, so that whatever they still hold lowered is put back when the
// process exits normally. Never destroyed: the exit handler runs while statics are destroyed.
std::mutex& registryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<PulseDucker*>& registry() {
  static auto* duckers = new std::set<PulseDucker*>;
  return *duckers;
}
void restoreAtExit() {
  std::lock_guard lock(registryMutex());
  for (PulseDucker* ducker : registry())
    ducker->restoreAll();
}

// The record of an owner that is no longer alive, when `name` is one.
std::optional<DuckRecord> abandonedRecord(const DuckRecordStore& store, const std::string& name) {
  const auto text = store.read(name, kDuckRecordMaxBytes);
  if (!text) return std::nullopt;
  auto record = parseDuckRecord(*text);
  if (!record) return std::nullopt;
  const auto start = processStartTime(record->ownerPid);
  if (start && *start == record->ownerStart) return std::nullopt;
  return record;
}

std::string nextRecordName(std::int32_t pid, std::uint64_t start) {
  static std::atomic<unsigned> serial{0};
  return "ducked-" + std::to_string(pid) + "-" + std::to_string(start) + "-" +
         std::to_string(serial.fetch_add(1) + 1) + ".json";
}

}  // namespace

PulseDucker::PulseDucker(std::shared_ptr<PulseConnection> connection, pid_t ownPid,
                         std::optional<DuckRecordStore> store)
    : connection_(std::move(connection)),
      ownPid_(std::to_string(ownPid)),
      store_(std::move(store)),
      ownerPid_(static_cast<std::int32_t>(::getpid())),
      ownerStart_(processStartTime(::getpid()).value_or(0)),
      recordName_(nextRecordName(ownerPid_, ownerStart_)) {
  static std::once_flag exitHandler;
  std::call_once(exitHandler, [] { std::atexit(restoreAtExit); });
  {
    std::lock_guard lock(registryMutex());
    registry().insert(this);
  }
  // What a process that died left lowered is put back on a thread of its own, so that making
  // the ducker never waits for the server. Looking at the folder itself is quick.
  if (store_) {
    for (const auto& name : store_->list(kMaxRecordsPerScan)) {
      if (name == recordName_ || !abandonedRecord(*store_, name)) continue;
      recovery_ = std::thread([this] { recoverAbandoned(); });
      break;
    }
  }
}

PulseDucker::~PulseDucker() {
  if (recovery_.joinable()) recovery_.join();
  {
    std::lock_guard lock(registryMutex());
    registry().erase(this);
  }
  restoreAll();
}

audio::DuckFunction PulseDucker::function() {
  return [self = shared_from_this()](ObjectID device, float level, float ramp) {
    return self->duck(device, level, ramp);
  };
}

void PulseDucker::adoptServerLocked(std::uint32_t cookie) {
  if (cookie_ == cookie) return;
  // Indexes of another server instance mean nothing here: those volumes went with it.
  streams_.clear();
  duckedSinks_.clear();
  cookie_ = cookie;
  writeRecordLocked();
}

std::map<std::uint32_t, DuckedStream> PulseDucker::recoverLocked(PulseSnapshot* snapshot) {
  std::map<std::uint32_t, DuckedStream> othersOriginals;
  if (!store_) return othersOriginals;
  std::optional<PulseSnapshot> fetched;
  for (const auto& name : store_->list(kMaxRecordsPerScan)) {
    if (name == recordName_) continue;
    const auto text = store_->read(name, kDuckRecordMaxBytes);
    if (!text) continue;
    const auto record = parseDuckRecord(*text);
    if (!record) continue;  // not ours to judge: left alone
    const auto ownerStartNow = processStartTime(record->ownerPid);
    const bool alive = ownerStartNow && *ownerStartNow == record->ownerStart;
    if (alive && !snapshot) continue;  // only abandoned records matter without a snapshot
    if (!snapshot && !fetched) {
      fetched.emplace();
      if (connection_->fetchSnapshot(*fetched) != 0) return othersOriginals;
    }
    PulseSnapshot& now = snapshot ? *snapshot : *fetched;
    if (alive) {
      // Another live process holds these lowered: their originals are the true ones.
      if (record->serverCookie != now.server.cookie) continue;
      for (const auto& s : record->streams) {
        if (stillThere(now, s)) othersOriginals.emplace(s.index, s);
      }
      continue;
    }
    const RecordPlan plan = planRecord(*record, ownerStartNow, now.server.cookie, now.playbacks);
    if (!plan.act) continue;
    bool done = true;
    bool rewrite = false;
    for (const auto& s : plan.restores) {
      PulseStream* live = findPlayback(now, s.index);
      // A stream this ducker holds lowered too stays lowered until it is restored here, to the
      // record's original (what this ducker saw was already lowered).
      if (auto it = streams_.find(s.index);
          it != streams_.end() && live && sameStream(it->second.stream, *live)) {
        it->second.stream.volume = s.volume;
        rewrite = true;
        continue;
      }
      const int error = connection_->setPlaybackVolume(s.index, s.volume);
      if (error == 0) {
        if (live) live->volume = s.volume;
      } else if (!gone(error)) {
        done = false;  // tried again next time
      }
    }
    if (rewrite) writeRecordLocked();
    if (done) store_->remove(name);
  }
  return othersOriginals;
}

void PulseDucker::forgetEndedLocked(const PulseSnapshot& snapshot) {
  for (auto it = streams_.begin(); it != streams_.end();)
    it = stillThere(snapshot, it->second.stream) ? std::next(it) : streams_.erase(it);
}

OSStatus PulseDucker::restoreLocked(ObjectID device, const PulseSnapshot& snapshot) {
  OSStatus status = noErr;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (device != audio::kUnknownObject && it->second.sinks.count(device) == 0) {
      ++it;
      continue;
    }
    // Wherever the stream plays now: the volume was ours to change.
    int error = 0;
    if (stillThere(snapshot, it->second.stream))
      error = connection_->setPlaybackVolume(it->first, it->second.stream.volume);
    if (error != 0 && !gone(error)) {
      if (status == noErr) status = statusForPulseError(error);
      ++it;
    } else {
      it = streams_.erase(it);
    }
  }
  return status;
}

void PulseDucker::writeRecordLocked() {
  if (!store_) return;
  if (streams_.empty()) {
    if (recordWritten_ && store_->remove(recordName_)) recordWritten_ = false;
    return;
  }
  DuckRecord record;
  record.ownerPid = ownerPid_;
  record.ownerStart = ownerStart_;
  record.serverCookie = cookie_.value_or(0);
  for (const auto& [index, remembered] : streams_)
    record.streams.push_back(remembered.stream);
  // Without the owner's start time a reader could not tell this live process from a dead one
  // of the same pid, and would put back what is lowered here: no record then.
  if (ownerStart_ == 0) return;
  if (store_->write(recordName_, serializeDuckRecord(record))) recordWritten_ = true;
}

DuckRecordStore::Lock PulseDucker::lockFolder(std::chrono::milliseconds wait) {
  if (!store_) return DuckRecordStore::Lock();
  // After a wait that ran out (a process holding the lock is stopped), not again for a while.
  if (monotonicMs() < lockStuckUntilMs_) wait = std::chrono::milliseconds(0);
  auto lock = store_->lock(wait);
  if (!lock.held() && wait.count() > 0) lockStuckUntilMs_ = monotonicMs() + kUnresponsivePauseMs;
  return lock;
}

bool PulseDucker::serverUnresponsive() const {
  return monotonicMs() < unresponsiveUntilMs_.load();
}

void PulseDucker::noteAnswer(int error) {
  // A server that did not answer in time is waited for only briefly for a while: exit and
  // teardown undo device after device, and each would wait its whole budget. The record keeps
  // what stays lowered for the next process.
  if (error == PA_ERR_TIMEOUT) unresponsiveUntilMs_ = monotonicMs() + kUnresponsivePauseMs;
}

OSStatus PulseDucker::duck(ObjectID device, float level, float /*rampSeconds*/) {
  if (std::isnan(level)) return audio::kAudioHardwareIllegalOperationError;
  // One call at a time, so that two calls never both take a ducked volume for the original; and
  // one process at a time, so that no other ducker's lowered volume is taken for one either.
  std::unique_lock lock(mutex_);
  const auto folderLock = lockFolder(kFolderLockWait);
  // Whatever the server does, a call ends within its budget; a short one while the server has
  // lately not answered, so that undoing device after device does not wait long each time.
  const PulseConnection::Budget budget(serverUnresponsive() ? kShortBudget : kCallBudget);

  PulseSnapshot snapshot;
  if (const int error = connection_->fetchSnapshot(snapshot)) {
    noteAnswer(error);
    return statusForPulseError(error);
  }
  adoptServerLocked(snapshot.server.cookie);
  const auto othersOriginals = recoverLocked(&snapshot);
  forgetEndedLocked(snapshot);

  const PulseDevice* sink = nullptr;
  for (const auto& d : snapshot.sinks) {
    if (d.id == device) sink = &d;
  }

  if (!(level < 1.0f)) {
    const bool wasDucked = duckedSinks_.erase(device) > 0;
    bool remembered = false;
    for (const auto& [index, r] : streams_)
      remembered = remembered || r.sinks.count(device) > 0;
    // Not a sink of this connection, nor one that was ducked here: nothing to put back.
    if (!sink && !wasDucked && !remembered) return kAudioHardwareBadObjectError;
    const OSStatus status = restoreLocked(device, snapshot);
    writeRecordLocked();
    return status;
  }
  if (!sink) return kAudioHardwareBadObjectError;

  // The streams to lower, each with its original volume. The record names them all before any
  // volume changes, so that a crash in between still leaves them recoverable.
  struct Change {
    std::uint32_t index;
    std::vector<std::uint32_t> lowered;
    bool added;
  };
  std::vector<Change> changes;
  const pa_volume_t factor = pa_sw_volume_from_linear(std::max(0.0, static_cast<double>(level)));
  for (const auto& stream : snapshot.playbacks) {
    if (stream.device != sink->index || !stream.volumeWritable) continue;
    if (stream.processId == ownPid_) continue;
    auto remembered = streams_.find(stream.index);
    const bool added = remembered == streams_.end();
    if (added) {
      const auto other = othersOriginals.find(stream.index);
      std::vector<std::uint32_t> original =
          other != othersOriginals.end() ? other->second.volume : stream.volume;
      if (original.size() != stream.volume.size()) continue;
      remembered =
          streams_
              .emplace(stream.index, Remembered{duckedStreamFrom(stream, std::move(original)), {}})
              .first;
    }
    remembered->second.sinks.insert(device);
    const auto& original = remembered->second.stream.volume;
    std::vector<std::uint32_t> lowered(original.size());
    for (std::size_t c = 0; c < original.size(); ++c)
      lowered[c] = pa_sw_volume_multiply(original[c], factor);
    changes.push_back({stream.index, std::move(lowered), added});
  }
  duckedSinks_.insert(device);
  writeRecordLocked();

  OSStatus status = noErr;
  bool dropped = false;
  for (const auto& change : changes) {
    const int error = connection_->setPlaybackVolume(change.index, change.lowered);
    noteAnswer(error);
    if (error == 0) continue;
    // A stream this call took in but could not lower is not remembered; one whose change timed
    // out is, since the server may still carry the change out.
    if (change.added && error != PA_ERR_TIMEOUT) {
      streams_.erase(change.index);
      dropped = true;
    }
    if (!gone(error) && status == noErr) status = statusForPulseError(error);
  }
  if (dropped) writeRecordLocked();
  return status;
}

void PulseDucker::recoverAbandoned() {
  std::unique_lock lock(mutex_);
  const auto folderLock = lockFolder(kFolderLockWait);
  const PulseConnection::Budget budget(kCallBudget);
  recoverLocked(nullptr);
}

void PulseDucker::restoreAll() {
  // A bounded wait built from try_lock (rather than a timed mutex, whose timed wait sanitizers
  // do not see).
  std::unique_lock lock(mutex_, std::try_to_lock);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       !lock.owns_lock() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  if (!lock.owns_lock()) return;  // the record stays for the next process
  duckedSinks_.clear();
  if (streams_.empty()) return;
  // Briefly: what this process remembers is right to put back even out of turn.
  const auto folderLock = lockFolder(kExitLockWait);
  // Exit goes on whatever the server does.
  const PulseConnection::Budget budget(serverUnresponsive() ? kShortBudget : kExitBudget);
  PulseSnapshot snapshot;
  if (const int error = connection_->fetchSnapshot(snapshot)) {
    noteAnswer(error);
    return;
  }
  adoptServerLocked(snapshot.server.cookie);
  restoreLocked(audio::kUnknownObject, snapshot);
  writeRecordLocked();
}

}  // namespace orvix::linuxbackend
