#include "observer.h"

#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>

#include "ax_read.h"
#include "constants.h"
#include "google_meet_strategy.h"
#include "orvix/common/base64.h"
#include "orvix/common/clock.h"
#include "orvix/common/json_line.h"
#include "orvix/common/text.h"

namespace orvix::observer {

namespace {

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::optional<std::string> argVal(const std::vector<std::string>& args, std::string_view key) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == key) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

MeetingObserver::MeetingObserver(PlatformStrategy& strategy, ws::Workspace& workspace,
                                 ax::Accessibility& accessibility,
                                 EnhancedUserInterfaceGuard& enhancedUI, ObserverOutput& output,
                                 bool diagnosticsVerbose, std::string snapshotTriggerPath)
    : strategy_(strategy),
      workspace_(workspace),
      accessibility_(accessibility),
      enhancedUI_(enhancedUI),
      out_(output),
      diagnosticsVerbose_(diagnosticsVerbose),
      snapshotTriggerPath_(std::move(snapshotTriggerPath)),
      meet_(dynamic_cast<GoogleMeetStrategy*>(&strategy)) {}

bool snapshotTriggerPresent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void MeetingObserver::writeJson(const nlohmann::json& value) {
  out_.writeLine(jsonLine(value));
}

void MeetingObserver::logLine(const std::string& message) {
  out_.log(LOG_PREFIX + message);
}

void MeetingObserver::poll() {
  // One poll reads each node once, however many readers look at it.
  ax::ReadPass pass(accessibility_);
  if (auto target = resolveTarget(workspace_, accessibility_, strategy_, enhancedUI_)) {
    foundPoll(*target);
  } else {
    missingPoll();
  }
}

void MeetingObserver::missingPoll() {
  if (loggedAppFound_ || loggedWindowFound_) logLine("no candidate app/window found");
  loggedAppFound_ = loggedWindowFound_ = false;
  reportSelfMuted(std::nullopt);
  reportCallWindowVisible(false);
}

// One poll that found the meeting's window: the steps below run in this order, each in its own
// function.
void MeetingObserver::foundPoll(const Target& target) {
  const std::string title = axString(target.window, "AXTitle").value_or(std::string());
  reportCallWindowVisible(strategy_.matchesWindowTitle(title));
  logTargetFound(target);

  const std::int64_t pollStartMs = epochMs();
  const auto webArea = findWebAreaLogged(target.window);
  const ax::Element& root = webArea ? *webArea : target.window;
  const TileReading reading = strategy_.readTiles(root);
  logSlowPoll(pollStartMs);

  ++pollCounter_;
  if (pollCounter_ % 10 == 0) logCells(reading);

  reportSelfTileName(strategy_.selfTileName());
  ax::Element appElement = accessibility_.createApplication(target.app.pid);
  reportSelfMuted(strategy_.readSelfMuted(appElement, target.window));
  reportTileCount(reading.tileCount);

  if (diagnosticsVerbose_ && meet_) layoutDiagnostics(root, target.window);

  writeSpeakingEdges(reading.tiles, pollStartMs);
  trackClassFlips(reading.tiles);
  logMaskedNames(reading.tiles);
  reportVanishedSpeakers(reading.tiles);

  for (const auto& [id, tile] : reading.tiles)
    staleNames_[id] = tile.name;
  out_.flush();
}

void MeetingObserver::logTargetFound(const Target& target) {
  if (!loggedAppFound_) {
    loggedAppFound_ = true;
    logLine("found " + target.app.bundleId.value_or("?") + " running (pid " +
            std::to_string(target.app.pid) + ")");
  }
  if (!loggedWindowFound_) {
    loggedWindowFound_ = true;
    logLine("resolved target window (contains='" + strategy_.windowTitleContains() + "')");
  }
}

std::optional<ax::Element> MeetingObserver::findWebAreaLogged(const ax::Element& window) {
  int nodesScanned = 0;
  auto webArea = findWebArea(window, 0, nodesScanned);
  if (lastWebAreaReachable_ != webArea.has_value()) {
    lastWebAreaReachable_ = webArea.has_value();
    logLine(std::string("webAreaReachable=") + boolText(webArea.has_value()) +
            " (nodesScanned=" + std::to_string(nodesScanned) + ")");
  }
  return webArea;
}

void MeetingObserver::logSlowPoll(std::int64_t pollStartMs) {
  const std::int64_t readTilesDoneMs = epochMs();
  if (readTilesDoneMs - pollStartMs <= SLOW_POLL_THRESHOLD_MS) return;
  out_.log("[timing] pollStartMs=" + std::to_string(pollStartMs) +
           " readTilesDoneMs=" + std::to_string(readTilesDoneMs) +
           " readTilesMs=" + std::to_string(readTilesDoneMs - pollStartMs) + " (slow poll)");
}

void MeetingObserver::logCells(const TileReading& reading) {
  int speaking = 0;
  for (const auto& [id, tile] : reading.tiles)
    speaking += tile.speaking ? 1 : 0;
  logLine("cells=" + std::to_string(reading.tileCount) + " named=" +
          std::to_string(reading.tiles.size()) + " speaking=" + std::to_string(speaking));
}

void MeetingObserver::reportTileCount(int tileCount) {
  if (lastCount_ == tileCount) return;
  lastCount_ = tileCount;
  out_.writeLine(base64Encode("{\"count\":" + std::to_string(tileCount) + "}"));
}

void MeetingObserver::writeSpeakingEdges(const TileSnapshot& tiles, std::int64_t pollStartMs) {
  for (const auto& edge : resolveSpeakingEdges(tiles, speakingState_)) {
    out_.log("[timing] edge name=\"" + edge.name + "\" speaking=" + boolText(edge.speaking) +
             " emittedAtMs=" + std::to_string(epochMs()) +
             " pollStartMs=" + std::to_string(pollStartMs));
    writeJson({{"name", edge.name}, {"speaking", edge.speaking}});
  }
}

// Until some tile is seen speaking, rank the class tokens that move between people.
void MeetingObserver::trackClassFlips(const TileSnapshot& tiles) {
  if (!meet_ || meet_->classFlips->isStopped()) return;
  const bool anySpeaking = std::any_of(tiles.begin(), tiles.end(),
                                       [](const auto& entry) { return entry.second.speaking; });
  if (anySpeaking) {
    meet_->classFlips->stop();
  } else if (pollCounter_ % CLASS_CANDIDATE_POLL_STRIDE == 0) {
    reportClassCandidates(meet_->classFlips->candidates());
  }
}

// The names of the masked tiles still on screen, in one log line.
void MeetingObserver::logMaskedNames(const TileSnapshot& tiles) {
  std::vector<std::string> maskedNames;
  for (const auto& id : speakingState_.maskedIds) {
    if (auto it = tiles.find(id); it != tiles.end()) maskedNames.push_back(it->second.name);
  }
  if (maskedNames.empty()) return;
  std::string joined;
  for (const auto& name : maskedNames)
    joined += (joined.empty() ? "" : ", ") + name;
  logLine("mass-speaking batch masked (" + std::to_string(maskedNames.size()) +
          " names): " + joined);
}

// A participant reported speaking whose tile vanished is reported as stopped under the last name
// seen for it; a vanished tile is forgotten either way.
void MeetingObserver::reportVanishedSpeakers(const TileSnapshot& tiles) {
  for (auto it = speakingState_.reportedSpeaking.begin();
       it != speakingState_.reportedSpeaking.end();) {
    if (tiles.count(it->first)) {
      ++it;
      continue;
    }
    auto stale = staleNames_.find(it->first);
    if (it->second && stale != staleNames_.end())
      writeJson({{"name", stale->second}, {"speaking", false}});
    if (stale != staleNames_.end()) staleNames_.erase(stale);
    it = speakingState_.reportedSpeaking.erase(it);
  }
}

void MeetingObserver::reportSelfMuted(std::optional<bool> value) {
  // Absent counts as a value of its own, but the very first absent is not written.
  if (lastSelfMuted_ == value) return;
  lastSelfMuted_ = value;
  logLine(std::string("selfMuted=") + (value ? boolText(*value) : "unknown"));
  writeJson({{"selfMuted", value ? nlohmann::json(*value) : nlohmann::json(nullptr)}});
  out_.flush();
}

void MeetingObserver::reportCallWindowVisible(bool value) {
  if (lastCallWindowVisible_ == value) return;
  lastCallWindowVisible_ = value;
  logLine(std::string("callWindowVisible=") + boolText(value));
  writeJson({{"callWindowVisible", value}});
  out_.flush();
}

void MeetingObserver::reportSelfTileName(const std::optional<std::string>& current) {
  auto name = nextSelfTileReport(lastSelfTileName_, current);
  if (!name) return;
  lastSelfTileName_ = name;
  // The name itself is never logged, only its length in characters.
  logLine("self tile found (nameLength=" + std::to_string(graphemeCount(*name)) + ")");
  writeJson({{"selfName", *name}});
}

void MeetingObserver::reportClassCandidates(const std::vector<ClassCandidate>& list) {
  if (list.empty() || list == lastClassCandidates_) return;
  lastClassCandidates_ = list;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& c : list) {
    entries.push_back(
        {{"token", c.token}, {"flips", c.flips}, {"tiles", c.tiles}, {"peak", c.peak}});
  }
  writeJson({{"classCandidates", entries}});
}

void MeetingObserver::layoutDiagnostics(const ax::Element& root, const ax::Element& window) {
  const bool triggered = snapshotTriggerPresent(snapshotTriggerPath_);
  if (!triggered && pollCounter_ % MEET_LAYOUT_FINGERPRINT_POLL_STRIDE != 0) return;
  const auto anchors = meet_->findAllTileAnchors(root);
  std::string fingerprint = meet_->layoutShapeFingerprint(anchors);
  if (triggered) {
    out_.log(meet_->layoutSnapshotBlock(root, anchors, window, "manual-trigger"));
    // unlink never follows a link; a failure leaves the file for the next poll to see again.
    ::unlink(snapshotTriggerPath_.c_str());
  } else if (lastLayoutFingerprint_ != fingerprint) {
    out_.log(meet_->layoutSnapshotBlock(root, anchors, window, "structure-changed"));
  }
  lastLayoutFingerprint_ = std::move(fingerprint);
}

}  // namespace orvix::observer
