// The poll loop: one iteration finds the meeting, reads its tiles and writes every changed fact
// as a base64-encoded JSON line on standard output, with human-readable logs on standard error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "class_flips.h"
#include "constants.h"
#include "orvix/platform/accessibility.h"
#include "orvix/platform/workspace.h"
#include "speaking_edges.h"
#include "strategy.h"
#include "target.h"

namespace orvix::observer {

// Where the observer's lines go. The process writes to its standard streams; tests capture them.
class ObserverOutput {
 public:
  virtual ~ObserverOutput() = default;
  // One line of standard output (the line feed is added).
  virtual void writeLine(std::string_view line) = 0;
  virtual void flush() = 0;
  // One log line on standard error.
  virtual void log(std::string_view line) = 0;
};

class MeetingObserver {
 public:
  MeetingObserver(PlatformStrategy& strategy, ws::Workspace& workspace,
                  ax::Accessibility& accessibility, EnhancedUserInterfaceGuard& enhancedUI,
                  ObserverOutput& output, bool diagnosticsVerbose = false,
                  std::string snapshotTriggerPath = MEET_LAYOUT_SNAPSHOT_TRIGGER_PATH);

  // One iteration of the loop, without the sleep that follows it.
  void poll();

  void reportSelfMuted(std::optional<bool> value);
  void reportCallWindowVisible(bool value);
  void reportSelfTileName(const std::optional<std::string>& current);
  void reportClassCandidates(const std::vector<ClassCandidate>& list);

  int pollCounter() const { return pollCounter_; }

 private:
  void foundPoll(const Target& target);
  // The steps of a found poll, in the order foundPoll runs them.
  void logTargetFound(const Target& target);
  std::optional<ax::Element> findWebAreaLogged(const ax::Element& window);
  void logSlowPoll(std::int64_t pollStartMs);
  void logCells(const TileReading& reading);
  void reportTileCount(int tileCount);
  void writeSpeakingEdges(const TileSnapshot& tiles, std::int64_t pollStartMs);
  void trackClassFlips(const TileSnapshot& tiles);
  void logMaskedNames(const TileSnapshot& tiles);
  void reportVanishedSpeakers(const TileSnapshot& tiles);
  void missingPoll();
  void layoutDiagnostics(const ax::Element& root, const ax::Element& window);
  void writeJson(const nlohmann::json& value);
  void logLine(const std::string& message);

  PlatformStrategy& strategy_;
  ws::Workspace& workspace_;
  ax::Accessibility& accessibility_;
  EnhancedUserInterfaceGuard& enhancedUI_;
  ObserverOutput& out_;
  const bool diagnosticsVerbose_;
  const std::string snapshotTriggerPath_;
  class GoogleMeetStrategy* const meet_;  // the strategy, when it is the Google Meet one

  SpeakingEdgeState speakingState_;
  std::map<std::string, std::string> staleNames_;
  std::optional<int> lastCount_;
  std::optional<bool> lastSelfMuted_;
  std::optional<bool> lastCallWindowVisible_;
  std::optional<std::string> lastSelfTileName_;
  std::vector<ClassCandidate> lastClassCandidates_;
  std::optional<std::string> lastLayoutFingerprint_;
  bool loggedAppFound_ = false;
  bool loggedWindowFound_ = false;
  std::optional<bool> lastWebAreaReachable_;
  int pollCounter_ = 0;
};

// Whether the snapshot trigger file is present: a regular file of this user's (never a link, so
// nobody else can make the observer act through it).
bool snapshotTriggerPresent(const std::string& path);

// The value after the first occurrence of `key` in `args`, or absent.
std::optional<std::string> argVal(const std::vector<std::string>& args, std::string_view key);

}  // namespace orvix::observer
