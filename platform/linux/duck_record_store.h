// The folder of ducking records: <runtime folder>/orvix, private to the user. Every file is
// opened relative to the folder without following symbolic links, and written whole to a
// temporary file that is then renamed over the record.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvix::linuxbackend {

// The start time of the process with this pid (field 22 of /proc/<pid>/stat, in clock ticks
// since boot); none when there is no such process.
std::optional<std::uint64_t> processStartTime(pid_t pid);

class DuckRecordStore {
 public:
  // `runtimeDir`: the user's runtime folder ($XDG_RUNTIME_DIR). None unless it is an absolute
  // path to a directory (not a link) owned by this user that nobody else may enter.
  static std::optional<DuckRecordStore> forRuntimeDir(const std::string& runtimeDir);
  // The store of $XDG_RUNTIME_DIR; none when it is unset or not such a folder.
  static std::optional<DuckRecordStore> fromEnvironment();

  // Replaces (or creates) the file `name` with `contents`, mode 0600. False on any failure.
  bool write(const std::string& name, const std::string& contents) const;
  // Removes the file `name`; true when it is gone afterwards.
  bool remove(const std::string& name) const;
  // The names of record files ("ducked-….json") in the folder, at most `max` of them.
  std::vector<std::string> list(std::size_t max) const;
  // The contents of the regular file `name` owned by this user; none when it is missing, is
  // something else, or is larger than `maxBytes`.
  std::optional<std::string> read(const std::string& name, std::size_t maxBytes) const;

  // The folder's lock (flock on the folder itself), held while this object lives: processes that
  // duck at once take turns between reading volumes and writing what they changed, so that none
  // takes another's lowered volume for an original. Empty (holding nothing) when the folder
  // cannot be opened or `wait` ran out; the caller then goes on without it.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(int fd) : fd_(fd) {}
    ~Lock();
    Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    bool held() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };
  Lock lock(std::chrono::milliseconds wait) const;

  const std::string& folder() const { return folder_; }

 private:
  explicit DuckRecordStore(std::string runtimeDir);
  // The folder, opened (and made when missing) after checking every step; -1 when it is not
  // private to this user.
  int openFolder() const;

  std::string runtimeDir_;
  std::string folder_;
};

}  // namespace orvix::linuxbackend
