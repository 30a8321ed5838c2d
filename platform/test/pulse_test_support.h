// Support for tests and benchmarks of the sound-server backends: a private server
// (scripts/pulse-server.sh), fake microphones and tones (scripts/lib/pulse-cli.mjs, which keeps
// the device until its standard input closes), waiting, and signal measurements.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvix::pulsetest {

inline std::string sourceDir() {
  return ORVIX_SOURCE_DIR;
}

// Runs a shell command; its standard output, or nullopt when it failed.
inline std::optional<std::string> runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

inline std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A private sound server in a temporary folder, stopped (with everything it started) on
// destruction, and by its watcher if this process dies first.
class PrivateServer {
 public:
  static std::unique_ptr<PrivateServer> start(std::string& error) {
    if (!runCommand("command -v pulseaudio >/dev/null 2>&1")) {
      error =
          "pulseaudio is not installed (Debian package pulseaudio; scripts/setup.sh installs it)";
      return nullptr;
    }
    char pattern[] = "/tmp/orvix-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error = "cannot make a temporary folder";
      return nullptr;
    }
    std::unique_ptr<PrivateServer> server(new PrivateServer(pattern));
    const auto out =
        runCommand("bash " + shellQuote(sourceDir() + "/scripts/pulse-server.sh") + " start " +
                   shellQuote(server->dir_) + " " + std::to_string(::getpid()) + " 2>&1");
    const std::string prefix = "PULSE_SERVER=";
    if (!out || out->rfind(prefix, 0) != 0) {
      error = "the private sound server did not start: " + out.value_or("(script failed)");
      return nullptr;
    }
    server->address_ = out->substr(prefix.size());
    while (!server->address_.empty() && server->address_.back() == '\n')
      server->address_.pop_back();
    return server;
  }

  ~PrivateServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void stop() {
    runCommand("bash " + shellQuote(sourceDir() + "/scripts/pulse-server.sh") + " stop " +
               shellQuote(dir_));
  }
  // Starts the server again in the same folder (same address).
  bool restart() {
    const auto out = runCommand("bash " + shellQuote(sourceDir() + "/scripts/pulse-server.sh") +
                                " start " + shellQuote(dir_) + " " + std::to_string(::getpid()));
    return out.has_value();
  }

  const std::string& address() const { return address_; }

 private:
  explicit PrivateServer(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::string address_;
};

// A child process with a pipe to its standard input and one from its standard output.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return nullptr;
    }
    auto child = std::unique_ptr<Child>(new Child());
    child->pid_ = pid;
    child->stdin_ = in[1];
    child->stdout_ = out[0];
    return child;
  }

  ~Child() {
    closeInput();
    if (!waitExit(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The next line of output without its newline; nullopt on timeout or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  bool waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffered_;
};

// A fake device or tone made by pulse-cli.mjs, undone on destruction.
class FakeDevice {
 public:
  // command: "plug" (options of plugMic) or "tone" (options of playTone).
  static std::unique_ptr<FakeDevice> make(const std::string& command, const nlohmann::json& options,
                                          std::string& error) {
    auto child =
        Child::spawn({"node", sourceDir() + "/scripts/lib/pulse-cli.mjs", command, options.dump()});
    if (!child) {
      error = "cannot run node";
      return nullptr;
    }
    const auto line = child->readLine(std::chrono::seconds(15));
    if (!line || line->rfind("ready ", 0) != 0) {
      error = "pulse-cli " + command + " failed: " + line.value_or("(no answer)");
      return nullptr;
    }
    auto device = std::unique_ptr<FakeDevice>(new FakeDevice());
    device->name_ = line->substr(6);
    device->child_ = std::move(child);
    return device;
  }

  const std::string& name() const { return name_; }

  // Undoes the device and waits until it is gone. Returns the monotonic time (ns) just before
  // the source was unloaded (plug only; 0 otherwise).
  std::uint64_t remove() {
    if (!child_) return 0;
    child_->closeInput();
    std::uint64_t at = 0;
    if (auto line = child_->readLine(std::chrono::seconds(10))) {
      if (line->rfind("unplugging ", 0) == 0) at = std::stoull(line->substr(11));
    }
    child_->waitExit(std::chrono::seconds(10));
    child_.reset();
    return at;
  }

  ~FakeDevice() { remove(); }

 private:
  FakeDevice() = default;
  std::string name_;
  std::unique_ptr<Child> child_;
};

// ---- signal measurements ------------------------------------------------------------------

inline double rmsDbfs(const std::vector<float>& samples) {
  if (samples.empty()) return -INFINITY;
  double sum = 0;
  for (float s : samples)
    sum += double{s} * s;
  return 10 * std::log10(sum / samples.size());
}

// The frequency of a steady tone from its rising zero crossings (interpolated).
inline double toneFrequency(const std::vector<float>& samples, double rate) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) {
        first = at;
      } else {
        ++crossings;
      }
      last = at;
    }
  }
  if (crossings == 0) return 0;
  return crossings * rate / (last - first);
}

}  // namespace orvix::pulsetest
