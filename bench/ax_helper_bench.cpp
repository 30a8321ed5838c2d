// The accessibility helper's field reading on the stand-in desktop: CPU time per "context" and
// "caret" command in a very long text area, and per "context" whose window text comes from a walk
// of a whole window. Counters per command: accessibility reads, and the UTF-16 units of field text
// the handler pulled across, as whole AXValue reads and as AXStringForRange reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "counted_accessibility.h"
#include "handlers.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_audio.h"
#include "sim/sim_desktop.h"
#include "sim/sim_event_posting.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_workspace.h"
#include "sim_fixture.h"

namespace {

using nlohmann::json;
using namespace orvix;

std::int64_t utf16Units(std::string_view utf8) {
  std::int64_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // one per code point
    if ((c & 0xF8) == 0xF0) ++units;  // and a second one for the four-byte (astral) ones
  }
  return units;
}

// Counts the text that comes back: AXValue read as text, and AXStringForRange answers.
struct TextCounters : bench::ReadListener {
  std::int64_t valueUnits = 0;
  std::int64_t rangedUnits = 0;
  void answered(std::string_view attribute, const ax::Value& value) override {
    const auto* text = value.as<std::string>();
    if (!text) return;
    if (attribute == "AXValue") valueUnits += utf16Units(*text);
    if (attribute == "AXStringForRange") rangedUnits += utf16Units(*text);
  }
  void reset() { valueUnits = rangedUnits = 0; }
};

// One stand-in desktop and the helper's services over it, reads counted.
struct Bench {
  sim::SimDesktop desktop;
  TextCounters counters;
  bench::CountedAccessibility accessibility{desktop.accessibility(), counters};
  axhelper::Services services = axhelper::testing::servicesOver(desktop, accessibility);
  explicit Bench(const json& doc) { desktop.load(doc); }

  void startCounting() {
    desktop.accessibility().resetReadCount();
    counters.reset();
  }
  void report(benchmark::State& state) {
    const auto perCommand = benchmark::Counter::kAvgIterations;
    state.counters["ax_reads"] =
        benchmark::Counter(static_cast<double>(desktop.accessibility().readCount()), perCommand);
    state.counters["value_units"] =
        benchmark::Counter(static_cast<double>(counters.valueUnits), perCommand);
    state.counters["ranged_units"] =
        benchmark::Counter(static_cast<double>(counters.rangedUnits), perCommand);
  }
};

json editorDesktop(json window, const std::string& focusedId) {
  return {{"frontmost", 7},
          {"applications", json::array({{{"pid", 7},
                                         {"bundleId", "com.example.editor"},
                                         {"name", "Editor"},
                                         {"AXFocusedWindow", {{"element", "window"}}},
                                         {"AXFocusedUIElement", {{"element", focusedId}}},
                                         {"windows", json::array({std::move(window)})}}})}};
}

constexpr std::int64_t kLongFieldUnits = 200000;

// Text of exactly `units` UTF-16 units mixing plain words, accented letters written with
// combining marks, and emoji (surrogate pairs, one a joined sequence); `middle` is set to a unit
// boundary next to the half-way point.
std::string mixedText(std::int64_t units, std::int64_t& middle) {
  static const char* const pieces[] = {"Plain words of a long note ",
                                       "cafe\xCC\x81 ",
                                       "n\xCC\x83o ",
                                       "\xF0\x9F\x8D\x9C ",
                                       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB ",
                                       "re\xCC\x81sume\xCC\x81 "};
  std::string text;
  std::int64_t count = 0;
  middle = -1;
  for (std::size_t i = 0;; ++i) {
    const std::string_view piece = pieces[i % std::size(pieces)];
    const std::int64_t n = utf16Units(piece);
    if (count + n > units) break;
    if (middle < 0 && count + n > units / 2) middle = count;
    text.append(piece);
    count += n;
  }
  text.append(static_cast<std::size_t>(units - count), '.');
  return text;
}

json longFieldDesktop() {
  std::int64_t caret = 0;
  const std::string value = mixedText(kLongFieldUnits, caret);
  json area = {{"id", "field"},
               {"AXRole", "AXTextArea"},
               {"AXPlaceholderValue", "Notes"},
               {"AXValue", value},
               {"AXSelectedTextRange", {{"range", {caret, 0}}}}};
  json window = {
      {"id", "window"},
      {"AXRole", "AXWindow"},
      {"AXTitle", "Long note"},
      {"children",
       json::array({{{"AXRole", "AXScrollArea"}, {"children", json::array({std::move(area)})}}})}};
  return editorDesktop(std::move(window), "field");
}

// A group of exactly `count` nodes (itself included), at most `fanout` children per node, each
// node a short static text so that the walk's node budget, not its text limit, ends it.
json textTree(int count, int fanout = 8) {
  json node = {{"AXRole", "AXStaticText"}, {"AXValue", "item"}};
  int remaining = count - 1;
  json children = json::array();
  while (remaining > 0) {
    const int share = std::min(remaining, std::max(1, (count - 1 + fanout - 1) / fanout));
    children.push_back(textTree(share, fanout));
    remaining -= share;
  }
  if (!children.empty()) node["children"] = std::move(children);
  return node;
}

// A window of 600 nodes in all: the focused single-line field (empty) and 598 texts below a group.
json windowWalkDesktop() {
  json field = {{"id", "field"},
                {"AXRole", "AXTextField"},
                {"AXValue", ""},
                {"AXSelectedTextRange", {{"range", {0, 0}}}}};
  json window = {{"id", "window"},
                 {"AXRole", "AXWindow"},
                 {"AXTitle", "Form"},
                 {"children", json::array({std::move(field), textTree(598)})}};
  return editorDesktop(std::move(window), "field");
}

void BM_ContextLongField(benchmark::State& state) {
  Bench bench(longFieldDesktop());
  bench.startCounting();
  for (auto _ : state)
    benchmark::DoNotOptimize(axhelper::readContext(bench.services, false));
  bench.report(state);
}
BENCHMARK(BM_ContextLongField)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_CaretLongField(benchmark::State& state) {
  Bench bench(longFieldDesktop());
  bench.startCounting();
  for (auto _ : state)
    benchmark::DoNotOptimize(axhelper::readCaret(bench.services));
  bench.report(state);
}
BENCHMARK(BM_CaretLongField)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_ContextWindowWalk(benchmark::State& state) {
  Bench bench(windowWalkDesktop());
  bench.startCounting();
  for (auto _ : state)
    benchmark::DoNotOptimize(axhelper::readContext(bench.services, false));
  bench.report(state);
}
BENCHMARK(BM_ContextWindowWalk)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
