// The ducking record: its parser against malformed and hostile text, the /proc start time, the
// decision which abandoned streams to put back, and the folder's refusal of anything not private.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "linux/duck_record.h"
#include "linux/duck_record_store.h"

namespace orvix::linuxbackend {
namespace {

const std::string kValid =
    R"({"version":1,"pid":4242,"start":777,"cookie":3141592653,"streams":[)"
    R"({"index":7,"pid":"999","binary":"orvix-long-player-binary","volume":[65536,32768]},)"
    R"({"index":8,"volume":[100]}]})";

TEST(DuckRecordTest, ParsesOnlyWellFormedRecords) {
  const auto record = parseDuckRecord(kValid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ownerPid, 4242);
  EXPECT_EQ(record->ownerStart, 777u);
  EXPECT_EQ(record->serverCookie, 3141592653u);
  ASSERT_EQ(record->streams.size(), 2u);
  EXPECT_EQ(record->streams[0],
            (DuckedStream{7, "999", "orvix-long-player-binary", {65536, 32768}}));
  EXPECT_EQ(record->streams[1], (DuckedStream{8, std::nullopt, std::nullopt, {100}}));
  EXPECT_EQ(parseDuckRecord(serializeDuckRecord(*record)), record);

  auto replaced = [](std::string from, std::string to) {
    std::string text = kValid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string tooManyChannels = [] {
    std::string volume = "1";
    for (int i = 0; i < 32; ++i)
      volume += ",1";
    return R"({"version":1,"pid":1,"start":1,"cookie":1,"streams":[{"index":1,"volume":[)" +
           volume + "]}]}";
  }();
  const std::string tooManyStreams = [] {
    std::string text = R"({"version":1,"pid":1,"start":1,"cookie":1,"streams":[)";
    for (std::size_t i = 0; i <= kDuckRecordMaxStreams; ++i)
      text += std::string(i ? "," : "") + R"({"index":1,"volume":[1]})";
    return text + "]}";
  }();
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"not JSON", "ducked"},
      {"truncated", kValid.substr(0, kValid.size() - 3)},
      {"trailing garbage", kValid + "x"},
      {"an array", "[" + kValid + "]"},
      {"another version", replaced(R"("version":1)", R"("version":2)")},
      {"version as text", replaced(R"("version":1)", R"("version":"1")")},
      {"pid 0", replaced(R"("pid":4242)", R"("pid":0)")},
      {"negative pid", replaced(R"("pid":4242)", R"("pid":-4242)")},
      {"pid beyond 32 bits", replaced(R"("pid":4242)", R"("pid":4294967296)")},
      {"fractional start", replaced(R"("start":777)", R"("start":7.5)")},
      {"cookie beyond 32 bits", replaced(R"("cookie":3141592653)", R"("cookie":4294967296)")},
      {"no streams", replaced(R"("streams")", R"("strams")")},
      {"stream not an object", replaced(R"({"index":8,"volume":[100]})", "8")},
      {"invalid index", replaced(R"("index":8)", R"("index":4294967295)")},
      {"stream pid as a number", replaced(R"("pid":"999")", R"("pid":999)")},
      {"binary too long", replaced("orvix-long-player-binary", std::string(2000, 'b'))},
      {"no volume", replaced(R"(,"volume":[100])", "")},
      {"no channels", replaced("[100]", "[]")},
      {"volume above the maximum", replaced("[100]", "[2147483648]")},
      {"volume as text", replaced("[100]", R"(["100"])")},
      {"too many channels", tooManyChannels},
      {"too many streams", tooManyStreams},
      {"too large", kValid + std::string(kDuckRecordMaxBytes, ' ')},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(parseDuckRecord(c.text)) << c.what;
}

TEST(DuckRecordTest, StartTimeFromStat) {
  // Fields 3..21 as "0", field 22 the start time.
  auto stat = [](const std::string& comm, const std::string& start) {
    std::string text = "4242 (" + comm + ")";
    for (int field = 3; field < 22; ++field)
      text += " 0";
    return text + " " + start + " 1234 5678\n";
  };
  EXPECT_EQ(startTimeFromStat(stat("node", "98765")), 98765u);
  // A command name with spaces and parentheses does not shift the fields.
  EXPECT_EQ(startTimeFromStat(stat("a) (b c) 1 2 3", "42")), 42u);
  EXPECT_EQ(startTimeFromStat(stat("node", "12x")), std::nullopt);
  EXPECT_EQ(startTimeFromStat(stat("node", "-1")), std::nullopt);
  EXPECT_EQ(startTimeFromStat("4242 (node) S 1 2 3"), std::nullopt);
  EXPECT_EQ(startTimeFromStat("no parenthesis at all"), std::nullopt);
  std::ifstream self("/proc/self/stat");
  const std::string text{std::istreambuf_iterator<char>(self), {}};
  EXPECT_TRUE(startTimeFromStat(text));
  EXPECT_EQ(processStartTime(::getpid()), startTimeFromStat(text));
}

TEST(DuckRecordTest, PlansOnlyAbandonedRecordsOfThisServerAndStreamsThatStillMatch) {
  PulseStream player;
  player.index = 7;
  player.processId = "999";
  player.processBinary = "orvix-long-player-binary";
  player.volumeWritable = true;
  player.volume = {1000, 1000};
  const DuckedStream remembered{7, "999", "orvix-long-player-binary", {65536, 65536}};
  DuckRecord record{4242, 777, 55, {remembered}};

  auto with = [&](auto change) {
    PulseStream s = player;
    change(s);
    return s;
  };
  const struct {
    const char* what;
    std::optional<std::uint64_t> ownerStartNow;
    std::uint32_t cookie;
    PulseStream live;
    bool act;
    bool restored;
  } cases[] = {
      {"owner gone", std::nullopt, 55, player, true, true},
      {"owner's pid taken by another process", 778, 55, player, true, true},
      {"owner alive", 777, 55, player, false, false},
      {"another server instance", std::nullopt, 56, player, false, false},
      {"index now another process's", std::nullopt, 55, with([](auto& s) { s.processId = "1000"; }),
       true, false},
      {"same pid, another binary", std::nullopt, 55,
       with([](auto& s) { s.processBinary = "orvix-other-player-binary"; }), true, false},
      {"process id no longer known", std::nullopt, 55, with([](auto& s) { s.processId.reset(); }),
       true, false},
      {"another channel count", std::nullopt, 55, with([](auto& s) { s.volume = {1000}; }), true,
       false},
      {"volume not settable", std::nullopt, 55, with([](auto& s) { s.volumeWritable = false; }),
       true, false},
      {"stream ended", std::nullopt, 55, with([](auto& s) { s.index = 8; }), true, false},
  };
  for (const auto& c : cases) {
    const auto plan = planRecord(record, c.ownerStartNow, c.cookie, {c.live});
    EXPECT_EQ(plan.act, c.act) << c.what;
    EXPECT_EQ(plan.restores,
              c.restored ? std::vector<DuckedStream>{remembered} : std::vector<DuckedStream>{})
        << c.what;
  }

  // A binary name that is not UTF-8 still matches after a trip through the record.
  PulseStream odd = with([](auto& s) {
    s.processBinary = std::string(
        "pl\xff"
        "ayer-binary-name");
  });
  const auto back =
      parseDuckRecord(serializeDuckRecord({1, 1, 55, {duckedStreamFrom(odd, {5, 5})}}));
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameStream(back->streams.at(0), odd));
}

class DuckRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/orvix-duck-store-XXXXXX";
    ASSERT_TRUE(::mkdtemp(path));
    root_ = path;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string root_;
};

TEST_F(DuckRecordStoreTest, WritesPrivateFilesAndRefusesFoldersThatAreNot) {
  const auto store = DuckRecordStore::forRuntimeDir(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write("ducked-1-2-3.json", "first"));
  ASSERT_TRUE(store->write("ducked-1-2-3.json", "second"));
  EXPECT_EQ(modeOf(root_ + "/orvix"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/orvix/ducked-1-2-3.json"), 0600u);
  EXPECT_EQ(store->read("ducked-1-2-3.json", 100), "second");
  EXPECT_EQ(store->read("ducked-1-2-3.json", 5), std::nullopt);  // larger than asked for
  EXPECT_EQ(store->list(10), std::vector<std::string>{"ducked-1-2-3.json"});
  EXPECT_FALSE(store->write("../ducked-x.json", "escape"));
  EXPECT_FALSE(store->write("other.json", "not a record name"));

  // A link put where a record or the temporary file goes is never followed.
  const std::string target = root_ + "/target";
  std::ofstream(target) << "keep";
  ::symlink(target.c_str(), (root_ + "/orvix/ducked-9-9-9.json").c_str());
  EXPECT_EQ(store->read("ducked-9-9-9.json", 100), std::nullopt);
  ::symlink(target.c_str(), (root_ + "/orvix/.ducked-1-2-3.json.tmp").c_str());
  EXPECT_TRUE(store->write("ducked-1-2-3.json", "third"));
  EXPECT_TRUE(store->remove("ducked-9-9-9.json"));
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_EQ(store->read("ducked-1-2-3.json", 100), "third");
  EXPECT_TRUE(store->remove("ducked-1-2-3.json"));
  EXPECT_TRUE(store->list(10).empty());

  // Runtime folders that are not private to the user get no record.
  const std::string open = root_ + "/open";
  ::mkdir(open.c_str(), 0755);
  const std::string link = root_ + "/link";
  ::symlink(root_.c_str(), link.c_str());
  for (const std::string& bad :
       {std::string(), std::string("relative/dir"), open, link, root_ + "/missing", target}) {
    EXPECT_FALSE(DuckRecordStore::forRuntimeDir(bad)) << bad;
  }
  // The record folder itself opened up later: nothing is written into it.
  ::chmod((root_ + "/orvix").c_str(), 0755);
  EXPECT_FALSE(store->write("ducked-1-2-3.json", "x"));
  ::rmdir((root_ + "/orvix").c_str());
  ::symlink(open.c_str(), (root_ + "/orvix").c_str());
  EXPECT_FALSE(store->write("ducked-1-2-3.json", "x"));
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

}  // namespace
}  // namespace orvix::linuxbackend
