// The command handlers, one source file per family. Each answers even when nothing can be read:
// every one has an empty or negative reply for a missing frontmost application, window or focused
// element, an untrusted process and platform errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ax_read.h"
#include "protocol.h"
#include "services.h"

namespace orvix::axhelper {

// context.cpp: "context" / "context-clip" and "caret".
ContextReading readContext(const Services& services, bool allowClipboard);
std::string readCaret(const Services& services);
// The caret section of a focused element, read with ranged string queries (400 UTF-16 units before
// the selection, 40 after, two 2-unit reads for its ends); the whole value only when those fail
// and the field holds at most CARET_VALUE_FALLBACK_MAX units.
std::string caretSection(const Element& focused);
// The field section of an element: its kind, and for any kind but "single" its label (the first
// of AXDescription, AXTitle, AXPlaceholderValue that is not blank).
std::string fieldSection(const Element& element, std::string_view role, std::string_view subrole);
// The non-empty values of `element` and its subtree, depth first, joined by line feeds: at most
// MAX_TRAVERSAL_NODES elements, MAX_TRAVERSAL_DEPTH levels, stopping once WINDOW_TEXT_MAX
// characters are gathered (the last value may overshoot). Secure fields and everything below
// them are skipped.
std::string collectText(const Element& element);
// The selection as the application copies it: the copy chord is posted and the pasteboard watched
// for up to 150 ms; everything the pasteboard held before is put back afterwards.
std::string clipboardSelectedText(const Services& services);

// webarea.cpp: finding a window's web area, and the "webarea-probe" report.
// The first element of role AXWebArea in a depth-first, pre-order walk of `element` and its
// descendants; at most 13 levels and 400 elements, counted in `counter` (owned by the caller).
std::optional<Element> findWebArea(const Element& element, std::int64_t depth,
                                   std::int64_t& counter);
std::string probeWebArea(const Services& services);
// A web area's selected text (at most TEXT_MAX characters) and its whole text (at most
// WINDOW_TEXT_MAX), both read through text markers; either is empty when it cannot be read.
struct WebAreaTexts {
  std::string selected;
  std::string surrounding;
};
WebAreaTexts webAreaTexts(const Element& webArea);
// A web area's AXURL as text: a URL value gives its absolute string, a text value is used
// unchanged, anything else (or an error) is empty. Not cut.
std::string pageAddress(const Element& webArea);

// scribe.cpp: "scribe-snapshot" and "scribe-select-range <start> <length>".
// The frontmost application's focused element (system-wide first, then the application's own),
// after switching on the application's manual accessibility; none without either.
std::optional<Element> focusedElement(const Services& services);
std::string scribeSnapshot(const Services& services);
std::string scribeSelectRange(const Services& services, std::string_view line);

// identity.cpp: "identity".
std::string readIdentity(const Services& services);

// call_checks.cpp: "slack-huddle-check", "slack-huddle-any-window", "teams-call-check".
std::string slackHuddleActive(const Services& services);
std::string slackHuddleInAnyWindow(const Services& services);
std::string teamsCallActive(const Services& services);
// Whether `element` or an element below it has a description containing "leave huddle" (any
// letter case), within SLACK_HUDDLE_MAX_DEPTH levels and SLACK_HUDDLE_MAX_NODES + 1 elements
// counted in `visited`.
bool containsLeaveHuddleButton(const Element& element, std::int64_t depth, std::int64_t& visited);
// Whether `element` or an element below it has the DOM identifier TEAMS_HANGUP_DOM_ID, within
// TEAMS_CALL_MAX_DEPTH levels and TEAMS_CALL_MAX_NODES + 1 elements. `incomplete` is set when a
// read failed for a reason other than the attribute being absent.
bool containsTeamsHangupButton(const Element& element, std::int64_t depth, std::int64_t& visited,
                               bool& incomplete);

// mic_holders.cpp: "mic-holders".
std::string micHolders(const Services& services);
// The bundle identifier of the application responsible for `pid`, when the system can say.
std::optional<std::string> responsibleAppBundleId(const Services& services, pid_t pid);

}  // namespace orvix::axhelper
