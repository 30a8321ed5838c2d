// The keyboard watcher's hot path: one tap callback (translation, auto-repeat check, swallow
// decision) plus the write into the event ring, as the hook thread runs it for every key event.
// Goal: under 1 µs per event and no allocation. Allocations are counted by replacing the global
// operator new for this program; the "allocs/event" counter must read 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "event_ring.h"
#include "json_config_value.h"
#include "tap_watcher.h"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacement pair below is matched; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace orvix::input {
namespace {

class NoKeyboard : public keys::KeyboardEvents {
 public:
  std::unique_ptr<keys::EventTap> createTap(keys::TapCallback, void*, std::string&) override {
    return nullptr;
  }
};

bool AcceptSignal(void*) {
  return true;
}

void Produce(void* context, KeyId key, bool down, std::uint64_t timestampMs) {
  static_cast<EventRing*>(context)->produce(key, down, timestampMs);
}

// A realistic mix: typing with a modifier, an auto-repeating key, a configured hot key.
void BM_TapCallback(benchmark::State& state) {
  NoKeyboard keyboard;
  EventRing ring(&AcceptSignal, nullptr);
  ring.setAlive(true);
  TapWatcher watcher(keyboard, &Produce, &ring);
  const auto config = ParseConfig(nlohmann::json::parse(R"({
    "alwaysSwallow": ["F13"], "conditionalEscape": true,
    "gatedSwallow": [{"key": "Space", "modifiers": ["Ctrl", "Alt"]}, {"key": "D", "modifiers": ["Meta"]}]
  })"));
  watcher.UpdateConfig(&config);
  using keys::TapEvent;
  using keys::TapEventType;
  const TapEvent events[] = {
      {TapEventType::FlagsChanged, 59, 0x40001, 0, 0},  // Ctrl down
      {TapEventType::KeyDown, 0, 0x40001, 0, 0},        // A
      {TapEventType::KeyDown, 0, 0x40001, 0, 0},        // A repeat
      {TapEventType::KeyUp, 0, 0x40001, 0, 0},
      {TapEventType::FlagsChanged, 58, 0xC0021, 0, 0},  // Alt down
      {TapEventType::KeyDown, 49, 0xC0021, 0, 0},       // Space: swallowed
      {TapEventType::KeyUp, 49, 0xC0021, 0, 0},
      {TapEventType::FlagsChanged, 58, 0x40001, 0, 0},
      {TapEventType::FlagsChanged, 59, 0, 0, 0},
      {TapEventType::KeyDown, 105, 0, 0, 0},  // F13: swallowed
      {TapEventType::KeyUp, 105, 0, 0, 0},
      {TapEventType::KeyDown, 53, 0, 0, 0},  // Escape
      {TapEventType::KeyUp, 53, 0, 0, 0},
      {TapEventType::KeyDown, 2, 0, 1234, 0},  // synthesized: untouched
      {TapEventType::KeyDown, 10, 0, 0, 0},    // not a reportable key
      {TapEventType::KeyUp, 2, 0, 0, 0},
  };
  constexpr std::size_t kCount = std::size(events);
  std::size_t i = 0;
  long swallowed = 0;
  const long allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    swallowed += watcher.OnTapEvent(events[i]) == keys::TapVerdict::Swallow;
    if (++i == kCount) {
      i = 0;
      ring.drain([](const KeyEventRecord&) {});  // the consumer keeps up
      ring.finishDrain();
    }
  }
  const long allocations = g_allocations.load() - allocationsBefore;
  benchmark::DoNotOptimize(swallowed);
  state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations) /
                                                      static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapCallback);

}  // namespace
}  // namespace orvix::input

BENCHMARK_MAIN();
