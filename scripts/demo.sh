#!/usr/bin/env bash
# The main job: builds the project and plays the scenes, printing what the host receives.
#   scripts/demo.sh              every scene
#   scripts/demo.sh NAME...      only these: slack, meet, meet-unknown-class, meet-desktop (a real
#                                Chromium on a private desktop), dictation, context, insert,
#                                dictation-desktop (a real GTK editor on a private desktop),
#                                keyboard, ocr, keychain, media
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default >/dev/null
node scripts/demo.mjs "$@"
