// --self-test: the observer's built-in checks of its decision logic, runnable on any machine
// without accessibility access or a meeting application.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mic_state.h"
#include "speaking_edges.h"

namespace orvix::observer {

struct SelfTestScenario {
  std::string name;
  std::vector<TileSnapshot> polls;
  std::vector<std::vector<SpeakingEdge>> expected;  // one list per poll
};

struct MicLabelSelfTestCase {
  MicButtonLabels labels;
  std::string description;
  std::optional<bool> want;
  std::string name;
};

std::vector<SelfTestScenario> speakingEdgeScenarios();

// Each check prints PASS/FAIL lines to `out` (and mismatch details to `err`) and returns whether
// it passed.
bool runSelfTileSelfTest(std::ostream& out);
bool runClassFlipSelfTest(std::ostream& out, std::ostream& err);
bool runMicLabelSelfTest(std::ostream& out);
bool runTeamsTileMarkerSelfTest(std::ostream& out);
bool runSpeakingEdgeScenarios(const std::vector<SelfTestScenario>& scenarios, std::ostream& out,
                              std::ostream& err);

// Every check, in order, each run to completion; true when all passed.
bool runSelfTest(std::ostream& out, std::ostream& err);

}  // namespace orvix::observer
