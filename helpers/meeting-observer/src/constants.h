// Process-wide constants of the meeting observer.
#pragma once

#include <cstdint>

namespace orvix::observer {

inline constexpr const char* READY_SENTINEL = "__ORVIX_MEETING_OBSERVER_READY__";
inline constexpr const char* ERR_PREFIX = "__ORVIX_MEETING_OBSERVER_ERR__";
inline constexpr std::uint32_t POLL_INTERVAL_MS = 600;
inline constexpr std::int64_t SLOW_POLL_THRESHOLD_MS = 50;
inline constexpr int CLASS_CANDIDATE_POLL_STRIDE = 50;

// Whole-window searches (mic button, Slack grid cells, tile anchors).
inline constexpr int MAX_DEPTH = 30;
inline constexpr int MAX_NODES = 4000;
// The walk inside one tile.
inline constexpr int MAX_TILE_DEPTH = 10;
inline constexpr int MAX_TILE_NODES = 300;

// The search for the page's web area inside the call window.
inline constexpr int WEB_AREA_MAX_DEPTH = 16;
inline constexpr int WEB_AREA_MAX_NODES = 1200;

inline constexpr int MEET_LAYOUT_SHAPE_MAX_DEPTH = 6;
inline constexpr int MEET_LAYOUT_SHAPE_MAX_NODES = 60;
inline constexpr int MEET_LAYOUT_PARENT_CHAIN_DEPTH = 6;
inline constexpr int MEET_LAYOUT_FINGERPRINT_POLL_STRIDE = 2;
inline constexpr const char* MEET_LAYOUT_SNAPSHOT_TRIGGER_PATH =
    "/tmp/orvix-meeting-observer-snapshot-trigger";
inline constexpr const char* DIAGNOSTICS_VERBOSE_VARIABLE = "ORVIX_MEETING_DIAGNOSTICS_VERBOSE";

inline constexpr int MASS_FLIP_MIN_IDS = 4;
inline constexpr double MASS_FLIP_MIN_FRACTION = 0.75;

inline constexpr const char* LOG_PREFIX = "[orvix-meeting-observer] ";

}  // namespace orvix::observer
