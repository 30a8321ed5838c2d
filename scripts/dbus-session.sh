#!/usr/bin/env bash
# A private D-Bus session bus for tests, CI and the demo.
#
#   scripts/dbus-session.sh start DIR [OWNER_PID]
#       Starts a bus listening on DIR/bus (DIR is created if needed), waits until it answers, then
#       prints DBUS_SESSION_BUS_ADDRESS=unix:path=DIR/bus and writes the same line to DIR/env.
#       The bus starts no service on demand (it has no service folders), so a client asking for a
#       service nobody runs gets an error at once, as on a desktop without that service. With
#       OWNER_PID, a watcher stops the bus and removes DIR once that process has ended.
#   scripts/dbus-session.sh stop DIR
#       Stops the bus started in DIR (and the watcher). Safe to call twice and when nothing runs.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2

# alive PID, stop_group PIDFILE, watch_owner OWNER DIR NAME...
source "$(dirname "${BASH_SOURCE[0]}")/lib/service.sh"

stop_bus() {
  stop_group "$dir/watcher.pid"
  stop_group "$dir/bus.pid"
  rm -f "$dir/bus" "$dir/env"
}

case $command in
  start)
    for tool in dbus-daemon dbus-send; do
      command -v $tool >/dev/null 2>&1 || {
        echo "dbus-session: $tool is not installed (Debian packages: dbus-daemon dbus-bin)" >&2
        exit 1
      }
    done
    owner=${3:-}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/bus.pid ]] && alive "$(cat "$dir/bus.pid")"; then
      echo "dbus-session: a bus already runs in $dir" >&2
      exit 1
    fi
    socket=$dir/bus
    if ((${#socket} > 100)); then
      echo "dbus-session: socket path too long: $socket" >&2
      exit 1
    fi
    rm -f "$socket"
    cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    (
      cd "$dir"
      exec setsid dbus-daemon --nofork --nopidfile --nosyslog --config-file="$dir/bus.conf" \
        </dev/null >"$dir/bus.log" 2>&1
    ) &
    echo $! >"$dir/bus.pid"

    address=unix:path=$socket
    ready=0
    for _ in $(seq 100); do
      alive "$(cat "$dir/bus.pid")" || break
      if [[ -S $socket ]] && dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.05
    done
    if ((!ready)); then
      echo "dbus-session: the bus in $dir did not come up; its log:" >&2
      sed 's/^/  /' "$dir/bus.log" >&2 || true
      stop_bus
      exit 1
    fi
    [[ -z $owner ]] || watch_owner "$owner" "$dir" bus

    echo "DBUS_SESSION_BUS_ADDRESS=$address" | tee "$dir/env"
    ;;
  stop)
    [[ -d $dir ]] || exit 0
    stop_bus
    ;;
  *)
    usage
    ;;
esac
