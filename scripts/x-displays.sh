#!/usr/bin/env bash
# Private X displays for tests and the demo: an Xvfb ("outer") with an Xephyr inside it whose
# display ("inner") receives key presses from its own virtual keyboard, as a real keyboard would,
# instead of through XTest.
#
#   scripts/x-displays.sh start DIR [OWNER_PID]
#       Starts both servers with their auth file and logs in DIR (created if needed), on display
#       numbers the servers pick themselves (-displayfd). Focuses the Xephyr window on the outer
#       display and switches key auto-repeat off there (the inner display repeats a key only after
#       it has been held for a minute). Prints, and writes to DIR/env:
#         OUTER_DISPLAY=:N INNER_DISPLAY=:M XAUTHORITY=DIR/xauthority OUTER_PID=... INNER_PID=...
#       one per line. Clients need DISPLAY and XAUTHORITY. With OWNER_PID, a watcher stops both
#       servers and removes DIR once that process has ended.
#   scripts/x-displays.sh stop DIR
#       Stops both servers (and the watcher). Safe to call twice and when nothing runs.
#
# Keys for the inner display are posted on the outer one (`xdotool key` with DISPLAY=OUTER): the
# focused Xephyr window passes them in. xdotool asked for a right-hand modifier by name presses the
# left one too; post those by X keycode (a number of two or more digits, e.g. 105 for Right Ctrl).
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2

# alive PID, stop_group PIDFILE, watch_owner OWNER DIR NAME..., start_x_server DIR NAME COMMAND...
source "$(dirname "${BASH_SOURCE[0]}")/lib/service.sh"

stop_all() {
  stop_group "$dir/watcher.pid"
  stop_group "$dir/inner.pid"
  stop_group "$dir/outer.pid"
  rm -f "$dir/env"
}

case $command in
  start)
    for tool in Xvfb Xephyr xdotool xset xauth; do
      command -v $tool >/dev/null 2>&1 || {
        echo "x-displays: $tool is not installed (Debian packages: xvfb xserver-xephyr xdotool x11-xserver-utils xauth)" >&2
        exit 1
      }
    done
    owner=${3:-}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/outer.pid ]] && alive "$(cat "$dir/outer.pid")"; then
      echo "x-displays: displays already run in $dir" >&2
      exit 1
    fi
    # One cookie for both servers. The servers read every entry of their -auth file; clients look
    # theirs up by display number, so those entries are added once the numbers are known.
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    export XAUTHORITY=$dir/xauthority
    : >"$dir/server.auth"
    : >"$XAUTHORITY"
    xauth -q -f "$dir/server.auth" add :0 . "$cookie"

    trap 'stop_all' ERR
    # -noreset: a server whose last client leaves would otherwise reset, refusing connections
    # for a moment and forgetting its settings.
    outer=$(start_x_server "$dir" outer Xvfb -screen 0 1024x768x24 -nolisten tcp -noreset \
      -auth "$dir/server.auth")
    xauth -q add ":$outer" . "$cookie"
    # Xephyr ignores `xset r off`: its repeat delay is set to a minute instead.
    inner=$(DISPLAY=:$outer start_x_server "$dir" inner Xephyr -screen 800x600 -no-host-grab -nolisten tcp \
      -noreset -ardelay 60000 -auth "$dir/server.auth")
    xauth -q add ":$inner" . "$cookie"

    # Focus the Xephyr window on the outer display (there is no window manager to do it).
    window=""
    for _ in $(seq 100); do
      window=$(DISPLAY=:$outer xdotool search --onlyvisible --name "Xephyr on" 2>/dev/null | head -n1) || true
      [[ -n $window ]] && break
      sleep 0.05
    done
    if [[ -z $window ]]; then
      echo "x-displays: the Xephyr window did not appear on :$outer" >&2
      stop_all
      exit 1
    fi
    DISPLAY=:$outer xdotool mousemove --sync 10 10 windowfocus --sync "$window"
    DISPLAY=:$outer xset r off
    trap - ERR

    [[ -z $owner ]] || watch_owner "$owner" "$dir" outer inner

    {
      echo "OUTER_DISPLAY=:$outer"
      echo "INNER_DISPLAY=:$inner"
      echo "XAUTHORITY=$XAUTHORITY"
      echo "OUTER_PID=$(cat "$dir/outer.pid")"
      echo "INNER_PID=$(cat "$dir/inner.pid")"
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
