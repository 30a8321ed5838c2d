// orvix-meeting-observer: follows one meeting platform's call window and reports who speaks.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "constants.h"
#include "observer.h"
#include "orvix/common/log.h"
#include "orvix/platform/platform.h"
#include "self_test.h"
#include "strategy.h"
#include "target.h"

namespace {

using namespace orvix::observer;

// Standard output is shared by the poll loop and the shutdown path; the lock keeps every line
// whole when the process exits in the middle of a poll.
std::mutex stdoutLock;

class ProcessOutput : public ObserverOutput {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard guard(stdoutLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  void flush() override {
    std::lock_guard guard(stdoutLock);
    std::fflush(stdout);
  }
  void log(std::string_view line) override { orvix::writeStderrLine(line); }
};

[[noreturn]] void emitError(const std::string& message) {
  std::printf("%s%s\n", ERR_PREFIX, message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// SIGTERM and SIGINT are blocked in every thread and taken by one thread of their own, which
// switches the enhanced interface flags back off and ends the process with status 0.
void startShutdownThread(EnhancedUserInterfaceGuard& enhancedUI, const sigset_t& signals) {
  std::thread([&enhancedUI, signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    enhancedUI.restoreAll();
    {
      std::lock_guard guard(stdoutLock);
      std::fflush(stdout);
      std::fflush(stderr);
      // Leave without running static destructors: the poll thread is still using them.
      _exit(0);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Block the shutdown signals before any thread exists so that every thread inherits the mask.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGTERM);
  sigaddset(&shutdownSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);

  const bool diagnosticsVerbose = [] {
    const char* value = std::getenv(DIAGNOSTICS_VERBOSE_VARIABLE);
    return value && std::string_view(value) == "1";
  }();
  const std::vector<std::string> args(argv, argv + argc);
  if (std::find(args.begin(), args.end(), "--self-test") != args.end())
    return runSelfTest(std::cout, std::cerr) ? 0 : 1;

  const auto platformName = argVal(args, "--platform");
  if (!platformName) emitError("missing required --platform argument");
  auto strategy =
      strategyFor(*platformName, argVal(args, "--tile-token"), argVal(args, "--speaker-token"));
  if (!strategy) emitError(unsupportedPlatformMessage(*platformName));

  auto& accessibility = orvix::platform::accessibility();
  if (!accessibility.isProcessTrusted()) emitError("not Accessibility-trusted");

  EnhancedUserInterfaceGuard enhancedUI(
      [](const std::string& line) { orvix::writeStderrLine(line); });
  startShutdownThread(enhancedUI, shutdownSignals);

  std::printf("%s\n", READY_SENTINEL);
  std::fflush(stdout);

  ProcessOutput output;
  MeetingObserver observer(*strategy, orvix::platform::workspace(), accessibility, enhancedUI,
                           output, diagnosticsVerbose);
  for (;;) {
    observer.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS));
  }
}
