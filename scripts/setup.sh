#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root) and builds it.
# Quick and idempotent: packages already present are not installed again.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  libicu-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang libclang-rt-dev
  libsoxr-dev libpulse-dev pulseaudio pulseaudio-utils espeak-ng
  xvfb xserver-xephyr xdotool x11-xserver-utils xauth xinput libxcb1-dev libxcb-xinput-dev libxcb-xfixes0-dev xclip
  libxcb-xtest0-dev
  dbus-daemon dbus-bin libglib2.0-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng fonts-dejavu-core imagemagick
  libsecret-1-dev gnome-keyring libsecret-tools
  mpv mpv-mpris python3 python3-gi
  chromium at-spi2-core libatspi2.0-dev gir1.2-atspi-2.0 openbox x11-utils
  gir1.2-gtk-3.0 libatk-adaptor
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Node.js may come from Debian's packages or be preinstalled; only install it when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm dependencies, pinned by the committed lock file; reinstalled only when the lock changes.
stamp=node_modules/.orvix-lock-stamp
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat "$stamp") != "$lock_sum" ]]; then
  npm ci --no-audit --no-fund
  echo "$lock_sum" >"$stamp"
fi
