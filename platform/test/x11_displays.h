// Private X displays for the X11 tests (scripts/x-displays.sh): an Xvfb with an Xephyr inside.
// Keys typed into the Xephyr window arrive on the inner display from its virtual keyboard, like a
// real keyboard's; xdotool on the inner display posts through XTest.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pulse_test_support.h"

namespace orvix::x11test {

using pulsetest::runCommand;
using pulsetest::shellQuote;

// An Xvfb with an Xephyr inside, stopped on destruction (and by the script's watcher if the test
// process dies first).
class PrivateDisplays {
 public:
  static std::unique_ptr<PrivateDisplays> start(std::string& error) {
    char pattern[] = "/tmp/orvix-x-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error = "cannot make a temporary folder";
      return nullptr;
    }
    std::unique_ptr<PrivateDisplays> d(new PrivateDisplays(pattern));
    const auto out = runCommand("bash " + script() + " start " + shellQuote(d->dir_) + " " +
                                std::to_string(::getpid()) + " 2>&1");
    if (!out) {
      error = "the private X displays did not start";
      return nullptr;
    }
    auto value = [&](const std::string& name) {
      const auto at = out->find(name + "=");
      if (at == std::string::npos) return std::string();
      const auto begin = at + name.size() + 1;
      return out->substr(begin, out->find('\n', begin) - begin);
    };
    d->outer_ = value("OUTER_DISPLAY");
    d->inner_ = value("INNER_DISPLAY");
    d->xauthority_ = value("XAUTHORITY");
    d->innerPid_ = std::atoi(value("INNER_PID").c_str());
    if (d->outer_.empty() || d->inner_.empty() || d->innerPid_ <= 0) {
      error = "x-displays.sh printed: " + *out;
      return nullptr;
    }
    return d;
  }

  ~PrivateDisplays() {
    runCommand("bash " + script() + " stop " + shellQuote(dir_));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Types on the inner display as a keyboard would (xdotool arguments, run on the outer display).
  void hardware(const std::string& args) const { xdotool(outer_, args); }
  // Posts through XTest on the inner display.
  void synthetic(const std::string& args) const { xdotool(inner_, args); }
  // Points DISPLAY and XAUTHORITY at the inner display.
  void useInner() const {
    ::setenv("DISPLAY", inner_.c_str(), 1);
    ::setenv("XAUTHORITY", xauthority_.c_str(), 1);
  }
  pid_t innerPid() const { return innerPid_; }

 private:
  explicit PrivateDisplays(std::string dir) : dir_(std::move(dir)) {}
  static std::string script() {
    return shellQuote(pulsetest::sourceDir() + "/scripts/x-displays.sh");
  }
  void xdotool(const std::string& display, const std::string& args) const {
    const auto ok = runCommand("DISPLAY=" + display + " XAUTHORITY=" + shellQuote(xauthority_) +
                               " xdotool " + args + " 2>&1");
    ASSERT_TRUE(ok) << "xdotool " << args;
  }
  std::string dir_, outer_, inner_, xauthority_;
  pid_t innerPid_ = 0;
};

// The focused test window on the inner display and the key events that reach it.
class TestWindow {
 public:
  TestWindow() {
    using namespace std::chrono_literals;
    child_ = pulsetest::Child::spawn({ORVIX_X11_TEST_WINDOW});
    EXPECT_TRUE(child_ && child_->readLine(10s) == "ready");
  }
  // Lines up to and including `last`.
  std::vector<std::string> until(const std::string& last) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    while (auto line = child_->readLine(5s)) {
      lines.push_back(*line);
      if (*line == last) break;
    }
    return lines;
  }
  // The next `count` lines (fewer when they do not come).
  std::vector<std::string> next(std::size_t count) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    while (lines.size() < count) {
      auto line = child_->readLine(5s);
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

 private:
  std::unique_ptr<pulsetest::Child> child_;
};

}  // namespace orvix::x11test
