#!/usr/bin/env bash
# A private desktop for tests and the demo that need real applications: an Xvfb display, a D-Bus
# session bus, the accessibility bus (at-spi) with accessibility switched on, and the openbox
# window manager (focus and the active-window property).
#
#   scripts/desktop.sh start DIR [OWNER_PID]
#       Starts everything with its files in DIR (created if needed) and prints, and writes to
#       DIR/env, one per line:
#         DISPLAY=:N XAUTHORITY=DIR/xauthority DBUS_SESSION_BUS_ADDRESS=unix:path=DIR/bus/bus
#       Applications started with these variables join the accessibility registry (browsers
#       still need their own switch to expose page content). With OWNER_PID, a watcher stops
#       everything and removes DIR once that process has ended.
#   scripts/desktop.sh stop DIR
#       Stops everything started in DIR. Safe to call twice and when nothing runs.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# alive PID, stop_group PIDFILE, watch_owner OWNER DIR NAME..., start_x_server DIR NAME COMMAND...
source "$here/lib/service.sh"

stop_all() {
  stop_group "$dir/watcher.pid"
  stop_group "$dir/openbox.pid"
  stop_group "$dir/atspi.pid"
  bash "$here/dbus-session.sh" stop "$dir/bus"
  stop_group "$dir/x.pid"
  rm -f "$dir/env"
}

# Waits up to about 10 s for COMMAND... to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "desktop: $what did not come up" >&2
  return 1
}

case $command in
  start)
    for tool in Xvfb xauth openbox xprop dbus-send /usr/libexec/at-spi-bus-launcher; do
      command -v $tool >/dev/null 2>&1 || {
        echo "desktop: $tool is not installed (Debian packages: xvfb xauth openbox x11-utils dbus-bin at-spi2-core)" >&2
        exit 1
      }
    done
    owner=${3:-}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/x.pid ]] && alive "$(cat "$dir/x.pid")"; then
      echo "desktop: a desktop already runs in $dir" >&2
      exit 1
    fi
    trap 'stop_all' ERR

    # The display, with a cookie of its own.
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    export XAUTHORITY=$dir/xauthority
    : >"$dir/server.auth"
    : >"$XAUTHORITY"
    xauth -q -f "$dir/server.auth" add :0 . "$cookie"
    number=$(start_x_server "$dir" x Xvfb -screen 0 1280x1024x24 -nolisten tcp -noreset \
      -auth "$dir/server.auth")
    xauth -q add ":$number" . "$cookie"
    export DISPLAY=:$number

    # The session bus, then the accessibility bus registered on it.
    address=$(bash "$here/dbus-session.sh" start "$dir/bus" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
    export DBUS_SESSION_BUS_ADDRESS=$address
    (
      cd "$dir"
      # Its settings (the IsEnabled switch below) live in memory: there is no settings service.
      export GSETTINGS_BACKEND=memory
      # Its socket goes into the desktop's folder, not the user's runtime or cache folder.
      mkdir -m 700 -p "$dir/runtime"
      export XDG_RUNTIME_DIR=$dir/runtime
      exec setsid /usr/libexec/at-spi-bus-launcher --launch-immediately </dev/null \
        >"$dir/atspi.log" 2>&1
    ) &
    echo $! >"$dir/atspi.pid"
    wait_for "the accessibility bus" dbus-send --session --print-reply --dest=org.a11y.Bus \
      /org/a11y/bus org.a11y.Bus.GetAddress
    # Applications that start from now on expose their accessibility trees.
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
      variant:boolean:true >/dev/null

    # The window manager; it is ready once it has announced itself on the root window.
    (
      cd "$dir"
      exec setsid openbox --sm-disable </dev/null >"$dir/openbox.log" 2>&1
    ) &
    echo $! >"$dir/openbox.pid"
    wait_for "openbox" bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
    trap - ERR

    [[ -z $owner ]] || watch_owner "$owner" "$dir" x bus/bus atspi openbox
    {
      echo "DISPLAY=$DISPLAY"
      echo "XAUTHORITY=$XAUTHORITY"
      echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
    } | tee "$dir/env"
    ;;
  stop)
    [[ -d $dir ]] || exit 0
    stop_all
    ;;
  *)
    usage
    ;;
esac
