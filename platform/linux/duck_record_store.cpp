#include "linux/duck_record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "linux/duck_record.h"

namespace orvix::linuxbackend {

namespace {

constexpr const char* kFolderName = "orvix";
constexpr std::string_view kPrefix = "ducked-";
constexpr std::string_view kSuffix = ".json";

// A directory (already opened without following a link) that this user owns and nobody else
// may use.
bool privateDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool recordName(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && name.find('/') == std::string_view::npos;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return startTimeFromStat(stat);
}

DuckRecordStore::DuckRecordStore(std::string runtimeDir)
    : runtimeDir_(std::move(runtimeDir)), folder_(runtimeDir_ + "/" + kFolderName) {}

std::optional<DuckRecordStore> DuckRecordStore::forRuntimeDir(const std::string& runtimeDir) {
  if (runtimeDir.empty() || runtimeDir.front() != '/') return std::nullopt;
  DuckRecordStore store(runtimeDir);
  Fd base(::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.get() < 0 || !privateDirectory(base.get())) return std::nullopt;
  return store;
}

std::optional<DuckRecordStore> DuckRecordStore::fromEnvironment() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir) return std::nullopt;
  return forRuntimeDir(dir);
}

int DuckRecordStore::openFolder() const {
  Fd base(::open(runtimeDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.get() < 0 || !privateDirectory(base.get())) return -1;
  if (::mkdirat(base.get(), kFolderName, 0700) != 0 && errno != EEXIST) return -1;
  Fd folder(::openat(base.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || !privateDirectory(folder.get())) return -1;
  return folder.release();
}

DuckRecordStore::Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

DuckRecordStore::Lock DuckRecordStore::lock(std::chrono::milliseconds wait) const {
  Fd folder(openFolder());
  if (folder.get() < 0) return Lock();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) return Lock(folder.release());
    if (errno != EWOULDBLOCK && errno != EINTR) return Lock();
    if (std::chrono::steady_clock::now() >= deadline) return Lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool DuckRecordStore::write(const std::string& name, const std::string& contents) const {
  if (!recordName(name)) return false;
  Fd folder(openFolder());
  if (folder.get() < 0) return false;
  // A leftover temporary file (of a process that died while writing) is ours to replace; a
  // link there is removed, never followed.
  const std::string temporary = "." + name + ".tmp";
  ::unlinkat(folder.get(), temporary.c_str(), 0);
  Fd file(::openat(folder.get(), temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < contents.size();) {
    const ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::close(file.release()) == 0;
  ok = ok && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
  if (!ok) ::unlinkat(folder.get(), temporary.c_str(), 0);
  return ok;
}

bool DuckRecordStore::remove(const std::string& name) const {
  if (!recordName(name)) return false;
  Fd folder(openFolder());
  if (folder.get() < 0) return false;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

std::vector<std::string> DuckRecordStore::list(std::size_t max) const {
  std::vector<std::string> names;
  Fd folder(openFolder());
  if (folder.get() < 0) return names;
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return names;
  folder.release();  // closedir closes it
  while (names.size() < max) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (recordName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> DuckRecordStore::read(const std::string& name,
                                                 std::size_t maxBytes) const {
  if (!recordName(name)) return std::nullopt;
  Fd folder(openFolder());
  if (folder.get() < 0) return std::nullopt;
  // Non-blocking, so that a FIFO put in its place does not stop us; it is then refused.
  Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) > maxBytes)
    return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
  return out;
}

}  // namespace orvix::linuxbackend
