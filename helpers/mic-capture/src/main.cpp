// orvix-mic-capture: keeps the microphone warm and streams each dictation to the host as 16 kHz
// mono 16-bit PCM lines. Commands on standard input ("start", "stop", "release", "candidates"),
// lines on standard output; ends at end of input.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mic_capture.h"
#include "orvix/common/line_reader.h"
#include "orvix/common/log.h"
#include "orvix/platform/platform.h"
#include "protocol.h"

namespace {

using orvix::mic::MicCapture;

std::mutex outputMutex;

// One write per line, so lines from the reading thread and the worker never interleave.
void emit(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  std::lock_guard lock(outputMutex);
  orvix::writeAll(STDOUT_FILENO, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::int64_t CHUNK_SAMPLES = orvix::mic::chunkSamplesFromArguments(arguments);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  namespace platform = orvix::platform;
  // Never freed: the drain thread and the audio thread use it until the process ends.
  auto* capture = new MicCapture(
      {platform::audioHardware(), platform::audioComponents(), platform::formatConverters(),
       platform::captureAuthorization(), platform::powerRegistry()},
      CHUNK_SAMPLES, emit);

  const orvix::audio::OSStatus createStatus = capture->createUnit();
  if (createStatus != 0) {
    emit("error open_failed:" + std::to_string(createStatus));
    std::_Exit(1);
  }

  capture->worker().sync([capture] {
    capture->prewarm();
    capture->watchDevices();
  });

  // Drains after every rendered slice when the worker is free, and at least every 100 ms.
  std::thread([capture] {
    for (;;) {
      capture->wake().try_acquire_for(std::chrono::milliseconds(100));
      capture->worker().sync([capture] { capture->drain(); });
    }
  }).detach();

  emit(orvix::mic::READY);

  orvix::LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    const auto command = orvix::mic::splitCommand(*line);
    if (command.word == "start") {
      auto candidates =
          command.argument ? orvix::mic::decodeCandidates(*command.argument) : std::nullopt;
      if (!candidates) {
        emit("error open_failed:bad_request");
        continue;
      }
      capture->worker().async(
          [capture, list = std::move(*candidates)]() mutable { capture->start(std::move(list)); });
    } else if (command.word == "stop") {
      capture->worker().async([capture] { capture->stop(); });
    } else if (command.word == "release") {
      capture->worker().async([capture] { capture->release(); });
    } else if (command.word == "candidates") {
      if (!command.argument) continue;
      if (auto candidates = orvix::mic::decodeCandidates(*command.argument)) {
        capture->worker().async([capture, list = std::move(*candidates)]() mutable {
          capture->setCandidates(std::move(list));
        });
      }
    }
  }

  capture->worker().sync([capture] { capture->stopUnit(); });
  // The drain, audio and platform threads still run: leave without running static destructors.
  std::_Exit(0);
}
