// One observer poll of a call page in a real browser through AT-SPI: wall time, D-Bus calls and
// reads of the access model per poll, with and without read passes. Run by
// bench/observer_atspi_poll.mjs, which starts the private desktop and the browser with the page;
// stand-alone:
//
//   orvix_observer_atspi_bench <google-meet|slack-huddle|teams> <polls>
//
// on a desktop whose accessibility bus is reachable. Prints one JSON object per mode.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "google_meet_strategy.h"
#include "linux/atspi_call_count.h"
#include "observer.h"
#include "orvix/common/base64.h"
#include "orvix/platform/platform.h"
#include "slack_strategy.h"
#include "teams_strategy.h"

namespace {

using namespace orvix;
using namespace orvix::observer;

class CountingOutput : public ObserverOutput {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  void flush() override {}
  void log(std::string_view) override {}
  std::vector<std::string> lines;
};

// Reads of the access model (one per call on an element, as the stand-in counts them), counted
// by wrapping every element the readers get.
std::atomic<std::uint64_t> modelReads{0};

ax::Element counted(ax::Element element);

void countElements(ax::Value& value) {
  if (auto* element = value.as<ax::Element>()) {
    value = counted(*element);
  } else if (auto* list = value.as<ax::List>()) {
    for (auto& item : *list)
      countElements(item);
  }
}

class CountedElement final : public ax::ElementRef {
 public:
  explicit CountedElement(ax::Element inner) : inner_(std::move(inner)) {}
  ax::AXError copyAttributeValue(std::string_view attribute, ax::Value& out) const override {
    ++modelReads;
    const auto error = ax::copyAttributeValue(inner_, attribute, out);
    countElements(out);
    return error;
  }
  ax::AXError copyMultipleAttributeValues(const std::vector<std::string_view>& attributes,
                                          bool stopOnError,
                                          std::vector<ax::AttributeAnswer>& out) const override {
    ++modelReads;
    const auto error = ax::copyMultipleAttributeValues(inner_, attributes, stopOnError, out);
    for (auto& answer : out)
      countElements(answer.value);
    return error;
  }
  ax::AXError copyAttributeNames(std::vector<std::string>& out) const override {
    ++modelReads;
    return ax::copyAttributeNames(inner_, out);
  }
  ax::AXError copyParameterizedAttributeValue(std::string_view attribute,
                                              const ax::Value& parameter,
                                              ax::Value& out) const override {
    ++modelReads;
    const auto error = ax::copyParameterizedAttributeValue(inner_, attribute, parameter, out);
    countElements(out);
    return error;
  }
  ax::AXError setAttributeValue(std::string_view attribute, const ax::Value& value) const override {
    return ax::setAttributeValue(inner_, attribute, value);
  }
  ax::AXError getPid(pid_t& out) const override { return ax::getPid(inner_, out); }
  ax::AXError setMessagingTimeout(float seconds) const override {
    return ax::setMessagingTimeout(inner_, seconds);
  }
  bool equals(const ax::ElementRef& other) const override {
    const auto* counted = dynamic_cast<const CountedElement*>(&other);
    return counted && counted->inner_ == inner_;
  }
  std::size_t hash() const override { return inner_.hash(); }

 private:
  ax::Element inner_;
};

ax::Element counted(ax::Element element) {
  if (!element) return element;
  return ax::Element(std::make_shared<CountedElement>(std::move(element)));
}

// The backend with its elements counted, with or without read passes.
class Counting : public ax::Accessibility {
 public:
  Counting(ax::Accessibility& inner, bool passes) : inner_(inner), passes_(passes) {}
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  ax::Element createApplication(pid_t pid) override {
    return counted(inner_.createApplication(pid));
  }
  ax::Element createSystemWide() override { return counted(inner_.createSystemWide()); }
  ax::AXError createObserver(pid_t pid, ax::ObserverCallback callback,
                             std::unique_ptr<ax::Observer>& out) override {
    return inner_.createObserver(pid, std::move(callback), out);
  }
  void beginReadPass() override {
    if (passes_) inner_.beginReadPass();
  }
  void endReadPass() override {
    if (passes_) inner_.endReadPass();
  }

 private:
  ax::Accessibility& inner_;
  bool passes_;
};

std::unique_ptr<PlatformStrategy> strategyFor(const std::string& platform) {
  if (platform == "google-meet")
    return std::make_unique<GoogleMeetStrategy>(std::nullopt, std::nullopt);
  if (platform == "slack-huddle") return std::make_unique<SlackHuddleStrategy>();
  return std::make_unique<TeamsStrategy>(std::nullopt);
}

void run(const char* mode, ax::Accessibility& accessibility, const std::string& platform,
         int polls) {
  auto strategy = strategyFor(platform);
  EnhancedUserInterfaceGuard guard(nullptr);
  CountingOutput out;
  MeetingObserver observer(*strategy, platform::workspace(), accessibility, guard, out);
  observer.poll();  // the first poll finds the window and writes the initial state
  std::vector<double> ms;
  const std::uint64_t callsBefore = linuxbackend::atspiCallCount();
  const std::uint64_t readsBefore = modelReads.load();
  for (int i = 0; i < polls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    observer.poll();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  const double calls = static_cast<double>(linuxbackend::atspiCallCount() - callsBefore) / polls;
  const double reads = static_cast<double>(modelReads.load() - readsBefore) / polls;
  std::sort(ms.begin(), ms.end());
  std::string tiles = "?";
  for (const auto& line : out.lines) {
    auto decoded = base64Decode(line).value_or(std::string());
    if (decoded.starts_with("{\"count\":")) tiles = decoded.substr(9, decoded.size() - 10);
  }
  std::printf(
      "{\"mode\":\"%s\",\"polls\":%d,\"medianMs\":%.1f,\"p90Ms\":%.1f,\"callsPerPoll\":%.0f,"
      "\"readsPerPoll\":%.0f,\"tileCount\":%s}\n",
      mode, polls, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], calls, reads,
      tiles.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orvix_observer_atspi_bench <platform> <polls>\n";
    return 2;
  }
  const std::string platform = argv[1];
  const int polls = std::max(1, std::atoi(argv[2]));
  auto& accessibility = orvix::platform::accessibility();
  if (!accessibility.isProcessTrusted()) {
    std::cerr << "the accessibility bus is not reachable or accessibility is off\n";
    return 1;
  }
  Counting withPasses(accessibility, true);
  Counting withoutPasses(accessibility, false);
  run("read pass per poll", withPasses, platform, polls);
  run("no read pass", withoutPasses, platform, polls);
  return 0;
}
