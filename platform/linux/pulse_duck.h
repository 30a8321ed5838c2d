// Ducking on the sound server: lowering the playback streams of other processes on one sink and
// putting their volumes back afterwards, also when the sink has gone, when the process exits, and
// (through a record in the user's runtime folder) after it was killed. The rules are described in
// README.md beside this file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux/duck_record.h"
#include "linux/duck_record_store.h"
#include "linux/pulse_connection.h"
#include "orvix/platform/audio.h"

namespace orvix::linuxbackend {

class PulseDucker : public std::enable_shared_from_this<PulseDucker> {
 public:
  // `ownPid`: the process whose streams are never ducked (this one, unless a test says
  // otherwise). `store`: where the record of lowered streams goes; none keeps no record.
  PulseDucker(std::shared_ptr<PulseConnection> connection, pid_t ownPid,
              std::optional<DuckRecordStore> store = DuckRecordStore::fromEnvironment());
  // Puts back whatever is still lowered.
  ~PulseDucker();

  PulseDucker(const PulseDucker&) = delete;
  PulseDucker& operator=(const PulseDucker&) = delete;

  // The sink with object id `device`: a level below 1 sets every playback stream of another
  // process on it to `level` times (in amplitude) the volume it had before it was first lowered
  // (by any sink's duck call, here or by another live process with a record); a level of 1 or
  // more puts back the streams this sink's duck calls lowered, wherever they play now, also when
  // the sink has gone. The ramp is not followed: changes apply at once. Answers noErr,
  // kAudioHardwareBadObjectError for anything but a sink of the current connection or a sink
  // that was ducked, kAudioHardwareIllegalOperationError for a NaN level,
  // kAudioHardwareNotRunningError when the server cannot be reached. Every call first puts back
  // what processes no longer alive left lowered (recoverAbandoned).
  audio::OSStatus duck(audio::ObjectID device, float level, float rampSeconds);

  // A function calling duck(); it keeps this ducker (and what it remembers) alive. Needs the
  // ducker to be owned by a shared_ptr.
  audio::DuckFunction function();

  // Puts back the streams named by records of owners that are no longer alive, on this server
  // instance, and removes those records. Talks to the server only when there is such a record.
  void recoverAbandoned();
  // Puts back every stream still lowered and removes this ducker's record (done at process exit
  // and on destruction; the construction of a ducker starts recoverAbandoned on a thread of its
  // own when the folder holds an abandoned record). Waits at most a second for a duck call in
  // progress.
  void restoreAll();

  // The record this ducker writes, in its store ("ducked-<pid>-<start>-<n>.json").
  const std::string& recordName() const { return recordName_; }

 private:
  struct Remembered {
    DuckedStream stream;              // identity and original volume
    std::set<audio::ObjectID> sinks;  // the sinks whose duck calls lowered it
  };

  // Forgets everything remembered for another server instance.
  void adoptServerLocked(std::uint32_t cookie);
  // Puts back the abandoned records' streams (updating `snapshot` to the restored volumes) and
  // answers the originals that live owners' records hold for this server, by index.
  std::map<std::uint32_t, DuckedStream> recoverLocked(PulseSnapshot* snapshot);
  // Forgets streams that ended (or whose index now belongs to another stream).
  void forgetEndedLocked(const PulseSnapshot& snapshot);
  // Puts back the remembered streams lowered by `device` (every one when kUnknownObject).
  audio::OSStatus restoreLocked(audio::ObjectID device, const PulseSnapshot& snapshot);
  // Writes the record of what is remembered now, or removes it when nothing is.
  void writeRecordLocked();
  bool serverUnresponsive() const;
  // The record folder's lock; needs mutex_.
  DuckRecordStore::Lock lockFolder(std::chrono::milliseconds wait);
  void noteAnswer(int error);

  // What one duck call may spend waiting on the server, what exit and teardown may, and how
  // long a server that did not answer in time is not asked again.
  static constexpr std::chrono::milliseconds kCallBudget{2000};
  static constexpr std::chrono::milliseconds kExitBudget{1000};
  static constexpr std::int64_t kUnresponsivePauseMs = 5000;
  // The budget of a call while the server has lately not answered.
  static constexpr std::chrono::milliseconds kShortBudget{300};
  // How long a call waits for another process's turn with the records.
  static constexpr std::chrono::milliseconds kFolderLockWait{2500};
  static constexpr std::chrono::milliseconds kExitLockWait{300};

  const std::shared_ptr<PulseConnection> connection_;
  const std::string ownPid_;
  const std::optional<DuckRecordStore> store_;
  const std::int32_t ownerPid_;
  const std::uint64_t ownerStart_;
  std::string recordName_;

  std::mutex mutex_;
  std::optional<std::uint32_t> cookie_;          // the server instance of what is remembered
  std::map<std::uint32_t, Remembered> streams_;  // by sink input index
  std::set<audio::ObjectID> duckedSinks_;        // ducked and not yet restored
  bool recordWritten_ = false;
  std::atomic<std::int64_t> unresponsiveUntilMs_{0};
  std::int64_t lockStuckUntilMs_ = 0;  // under mutex_

  // Puts back what abandoned records name, started by the constructor when there are any.
  std::thread recovery_;
};

}  // namespace orvix::linuxbackend
