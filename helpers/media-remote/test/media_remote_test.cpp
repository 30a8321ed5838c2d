#include "media_remote.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_desktop.h"
#include "sim/sim_now_playing.h"

namespace orvix::media {

void PrintTo(const Result& result, std::ostream* out) {
  *out << result.status << " " << result.bundleId.value_or("<none>");
}

namespace {

using nlohmann::json;
using Sent = sim::SimNowPlaying::Sent;

// Short waits keep the tests quick; late answers in the fixtures come well after them.
constexpr std::chrono::milliseconds kTimeout{150};

json player(const char* bundle, const char* state, json extra = json::object()) {
  json p = {{"bundle", bundle}, {"state", state}};
  p.update(extra);
  return p;
}

json desktop(json players, json more = json::object()) {
  json section = {{"players", std::move(players)}};
  section.update(more);
  return {{"nowPlaying", section}};
}

struct Fixture {
  explicit Fixture(const json& doc, std::set<std::string> excluded = {}) {
    sim.load(doc);
    auto functions = sim.nowPlaying().open();
    EXPECT_TRUE(functions && hasRequiredFunctions(*functions));
    remote = std::make_unique<MediaRemote>(std::move(*functions), std::move(excluded), kTimeout);
  }
  std::vector<np::Command> commands() {
    std::vector<np::Command> out;
    for (const Sent& s : sim.nowPlaying().sent())
      out.push_back(s.command);
    return out;
  }
  sim::SimDesktop sim;
  std::unique_ptr<MediaRemote> remote;
};

Result r(std::string_view status, std::optional<std::string> bundle = std::nullopt) {
  return {status, std::move(bundle)};
}

TEST(MediaRemote, PauseAnswers) {
  struct Case {
    const char* name;
    json doc;
    std::set<std::string> excluded;
    Result expected;
    std::vector<np::Command> sent;
  };
  const std::vector<Case> cases = {
      {"nothing runs", desktop(json::array()), {}, r(NOT_PLAYING), {}},
      {"paused player",
       desktop({player("com.example.Music", "paused")}),
       {},
       r(NOT_PLAYING, "com.example.Music"),
       {}},
      {"playing without bundle", desktop({{{"state", "playing"}}}), {}, r(NOT_PLAYING), {}},
      {"playing with empty bundle", desktop({player("", "playing")}), {}, r(NOT_PLAYING, ""), {}},
      {"playing",
       desktop({player("com.example.Music", "playing")}),
       {},
       r(PAUSED, "com.example.Music"),
       {np::Command::Pause}},
      {"excluded, other case",
       desktop({player("com.Example.Music", "playing")}),
       {"com.example.music"},
       r(EXCLUDED, "com.Example.Music"),
       {}},
      {"excluded through its parent",
       desktop({player("web.tab", "playing", {{"parent", "Org.Browser"}})}),
       {"org.browser"},
       r(EXCLUDED, "web.tab"),
       {}},
      {"parent function missing: the parent cannot exclude",
       desktop({player("web.tab", "playing", {{"parent", "org.browser"}})},
               {{"parentFunction", false}}),
       {"org.browser"},
       r(PAUSED, "web.tab"),
       {np::Command::Pause}},
      {"send fails",
       desktop({player("com.example.Music", "playing", {{"sendFails", true}})}),
       {},
       r(FAILED, "com.example.Music"),
       {np::Command::Pause}},
      {"is-playing never answers",
       desktop({player("a", "playing")}, {{"isPlaying", "never"}}),
       {},
       r(UNKNOWN),
       {}},
      {"client answers late",
       desktop({player("a", "playing")}, {{"client", 400}}),
       {},
       r(UNKNOWN),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.doc, c.excluded);
    EXPECT_EQ(f.remote->pause(), c.expected);
    EXPECT_EQ(f.commands(), c.sent);
    // Only a successful pause leaves something to resume.
    EXPECT_EQ(f.remote->hasPaused(), c.expected.status == PAUSED);
  }
}

TEST(MediaRemote, ResumeAnswers) {
  // Each case pauses "a" (playing), then the desktop becomes `after`, then resumes twice.
  struct Case {
    const char* name;
    json after;  // null: unchanged
    Result expected;
    std::vector<np::Command> sent;
  };
  const json a = player("a", "playing", {{"identity", ":1.10"}});
  const std::vector<Case> cases = {
      {"still paused", nullptr, r(RESUMED, "a"), {np::Command::Pause, np::Command::Play}},
      {"resumed by hand",
       desktop({player("a", "playing", {{"identity", ":1.10"}})}),
       r(ALREADY_PLAYING, "a"),
       {np::Command::Pause}},
      {"another application started",
       desktop({player("a", "paused", {{"identity", ":1.10"}}), player("b", "playing")}),
       r(CHANGED_APP, "b"),
       {np::Command::Pause}},
      {"the application quit", desktop(json::array()), r(CHANGED_APP), {np::Command::Pause}},
      {"another process took the same application",
       desktop({player("a", "paused", {{"identity", ":1.77"}})}),
       r(CHANGED_APP, "a"),
       {np::Command::Pause}},
      {"state unknown",
       desktop({player("a", "paused")}, {{"isPlaying", "never"}}),
       r(UNKNOWN, "a"),
       {np::Command::Pause}},
      {"play fails",
       desktop({player("a", "paused", {{"identity", ":1.10"}, {"sendFails", true}})}),
       r(FAILED, "a"),
       {np::Command::Pause, np::Command::Play}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(desktop({a}));
    ASSERT_EQ(f.remote->pause(), r(PAUSED, "a"));
    if (!c.after.is_null()) f.sim.load(c.after);
    EXPECT_EQ(f.remote->resume(), c.expected);
    // Whatever the first resume answered, the pause is forgotten.
    EXPECT_EQ(f.remote->resume(), r(NOTHING_PAUSED));
    EXPECT_EQ(f.commands(), c.sent);
  }
}

TEST(MediaRemote, NothingPausedAndSecondPauseReplacesTheFirst) {
  Fixture f(desktop({player("a", "playing"), player("b", "paused")}));
  EXPECT_EQ(f.remote->resume(), r(NOTHING_PAUSED));
  ASSERT_EQ(f.remote->pause(), r(PAUSED, "a"));
  // "b" starts playing; pausing again remembers "b" instead of "a".
  f.sim.load(desktop({player("a", "paused"), player("b", "playing")}));
  ASSERT_EQ(f.remote->pause(), r(PAUSED, "b"));
  EXPECT_EQ(f.remote->resume(), r(RESUMED, "b"));
}

// A query that answers after the wait gave up must neither write into the finished wait nor be
// taken for the answer of the next query.
TEST(MediaRemote, LateAnswersAreNotTakenForLaterOnes) {
  Fixture f(desktop({player("a", "playing")}, {{"isPlaying", 250}}));
  EXPECT_EQ(f.remote->pause(), r(UNKNOWN));
  // Now nothing plays and the service answers at once; the late "playing" of the first query
  // arrives during this one.
  f.sim.load(desktop({player("a", "paused")}, {{"client", 200}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.remote->pause(), r(UNKNOWN));
  f.sim.load(desktop({player("a", "paused")}));
  EXPECT_EQ(f.remote->pause(), r(NOT_PLAYING, "a"));
  EXPECT_TRUE(f.commands().empty());
  // The remote goes away while answers are still due.
  f.sim.load(desktop({player("a", "playing")}, {{"isPlaying", 100}, {"client", 100}}));
  f.remote->readNowPlaying();
  f.remote.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(MediaRemote, FinishResumesWhatWasPaused) {
  Fixture f(desktop({player("a", "playing")}));
  f.remote->finish();
  EXPECT_TRUE(f.commands().empty());
  ASSERT_EQ(f.remote->pause(), r(PAUSED, "a"));
  f.remote->finish();
  EXPECT_EQ(f.commands(), (std::vector{np::Command::Pause, np::Command::Play}));
  EXPECT_FALSE(f.remote->hasPaused());
}

TEST(MediaRemote, ServiceAndRequiredFunctions) {
  sim::SimDesktop sim;
  sim.load({{"nowPlaying", {{"available", false}}}});
  EXPECT_FALSE(sim.nowPlaying().open());
  sim.load({{"nowPlaying", {{"parentFunction", false}}}});
  auto functions = sim.nowPlaying().open();
  ASSERT_TRUE(functions);
  EXPECT_TRUE(hasRequiredFunctions(*functions));
  EXPECT_FALSE(functions->clientGetParentAppBundleIdentifier);
  for (auto clear : std::vector<std::function<void(np::NowPlayingFunctions&)>>{
           [](auto& f) { f.getNowPlayingApplicationIsPlaying = nullptr; },
           [](auto& f) { f.getNowPlayingClient = nullptr; },
           [](auto& f) { f.clientGetBundleIdentifier = nullptr; },
           [](auto& f) { f.sendCommand = nullptr; }}) {
    auto missing = *functions;
    clear(missing);
    EXPECT_FALSE(hasRequiredFunctions(missing));
  }
}

}  // namespace
}  // namespace orvix::media
