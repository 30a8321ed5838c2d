// The stand-in keyboard's delivery path: one event handed to a tap running on its own thread and
// its verdict back.
//
// BM_Deliver: wall time per deliver() round trip (two thread switches; goal: a few microseconds)
//   and allocs_per_event, heap allocations per delivery counted by this executable's operator new
//   (goal: 0).
// BM_ChannelBurst: wall time per event sent through the socket channel in bursts of 1100 lines
//   (parse, deliver, answer), as a whole-process test sends them.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/sim_keyboard.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every allocation of the process is counted. GCC cannot tell that free() matches this
// operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace orvix;
using keys::TapEvent;
using keys::TapVerdict;

// A tap swallowing Space, running on a thread of its own until the object goes.
struct RunningTap {
  explicit RunningTap(sim::SimKeyboard& keyboard) {
    std::string reason;
    tap = keyboard.createTap(
        [](void*, const TapEvent& e) {
          return e.keyCode == 49 ? TapVerdict::Swallow : TapVerdict::Pass;
        },
        nullptr, reason);
    thread = std::thread([this] {
      if (tap->attachToCurrentThread()) tap->run();
    });
    keyboard.waitForTap(std::chrono::seconds(10));
  }
  ~RunningTap() {
    tap->stop();
    thread.join();
  }
  std::unique_ptr<keys::EventTap> tap;
  std::thread thread;
};

void BM_Deliver(benchmark::State& state) {
  sim::SimKeyboard keyboard;
  RunningTap running(keyboard);
  TapEvent event;
  event.keyCode = 49;
  std::uint64_t delivered = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    const auto d = keyboard.deliver(event);
    delivered += d.delivered;
    benchmark::DoNotOptimize(d);
  }
  const std::uint64_t allocated = allocations.load() - before;
  if (delivered != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("an event was not delivered");
  state.counters["allocs_per_event"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Deliver)->UseRealTime();

void BM_ChannelBurst(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("orvix-keys-bench-" + std::to_string(getpid())))
          .string();
  sim::SimKeyboard keyboard;
  keyboard.load({{"socket", path}});
  RunningTap running(keyboard);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  constexpr int kLines = 1100;
  std::string burst;
  for (int i = 0; i < kLines; ++i)
    burst += R"({"type":"keyDown","keyCode":49,"flags":"0","sourcePid":0,"sourceUserData":0})"
             "\n";
  char chunk[65536];
  for (auto _ : state) {
    // The client writes while the channel answers; a writer thread keeps both sides moving.
    std::thread writer([&] {
      for (std::size_t done = 0; done < burst.size();) {
        const ssize_t n = ::send(fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    int answers = 0;
    while (answers < kLines) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        answers += chunk[i] == '\n';
    }
    writer.join();
    if (answers != kLines) state.SkipWithError("answers missing");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ChannelBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
