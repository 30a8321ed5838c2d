#!/usr/bin/env bash
# Builds the project and plays the stand-in Slack huddle against orvix-meeting-observer, printing
# what the host receives, one line per event.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >/dev/null
node helpers/meeting-observer/scenes/run-demo.mjs
