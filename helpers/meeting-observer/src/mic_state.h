// The user's own microphone state, read from the meeting's microphone toggle: its description
// names the action the button would perform ("Unmute microphone" means muted now).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvix/platform/accessibility.h"

namespace orvix::observer {

struct MicButtonLabels {
  std::vector<std::string> muted;    // label prefixes meaning "muted now"
  std::vector<std::string> unmuted;  // label prefixes meaning "not muted now"
};

// True (muted), false (not muted) or absent, by prefix; muted prefixes are tried first.
std::optional<bool> classifyMicButtonLabel(std::string_view label, const MicButtonLabels& labels);

// Depth-first search for the first button whose description classifies.
std::optional<bool> findMicButtonState(const ax::Element& root, const MicButtonLabels& labels);

}  // namespace orvix::observer
