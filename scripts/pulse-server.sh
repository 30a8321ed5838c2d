#!/usr/bin/env bash
# A private PulseAudio sound server for tests, CI and the demo.
#
#   scripts/pulse-server.sh start DIR [OWNER_PID]
#       Starts a server whose state, runtime files and socket all live in DIR (created if needed),
#       with a null sink "orvix_null" as the default output. Waits until the server answers, then
#       prints PULSE_SERVER=unix:DIR/native and writes the same line to DIR/env. Clients only need
#       that variable. With OWNER_PID, a watcher stops the server and removes DIR once that process
#       has ended, so that a crashed test leaves nothing behind.
#   scripts/pulse-server.sh stop DIR
#       Stops the server started in DIR and everything it started (its process group and the
#       watcher). Safe to call twice and when nothing runs.
#
# The server runs in the foreground of its own session (setsid), as root if need be, and never
# exits on idle. Its log is DIR/server.log.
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

stop_server() {
  # The watcher first, so that it does not race with us.
  stop_group "$dir/watcher.pid"
  stop_group "$dir/server.pid"
  rm -f "$dir/native" "$dir/env"
}

case $command in
  start)
    command -v pulseaudio >/dev/null 2>&1 || {
      echo "pulse-server: pulseaudio is not installed (Debian package: pulseaudio)" >&2
      exit 1
    }
    command -v pactl >/dev/null 2>&1 || {
      echo "pulse-server: pactl is not installed (Debian package: pulseaudio-utils)" >&2
      exit 1
    }
    owner=${3:-}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/server.pid ]] && alive "$(cat "$dir/server.pid")"; then
      echo "pulse-server: a server already runs in $dir" >&2
      exit 1
    fi
    socket=$dir/native
    # The socket path must fit in sockaddr_un (108 bytes).
    if ((${#socket} > 100)); then
      echo "pulse-server: socket path too long: $socket" >&2
      exit 1
    fi
    mkdir -p "$dir/home" "$dir/runtime" "$dir/state" "$dir/config"
    chmod 700 "$dir/runtime"
    cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=orvix_null sink_properties=device.description=Null
set-default-sink orvix_null
EOF
    # Clients of this server never start a server of their own.
    printf 'autospawn = no\n' >"$dir/client.conf"
    rm -f "$socket"

    (
      cd "$dir"
      export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime PULSE_RUNTIME_PATH=$dir/runtime/pulse \
        PULSE_STATE_PATH=$dir/state PULSE_CONFIG_PATH=$dir/config PULSE_CLIENTCONFIG=$dir/client.conf
      unset PULSE_SERVER DBUS_SESSION_BUS_ADDRESS
      exec setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --log-target=stderr -F "$dir/server.pa" </dev/null >"$dir/server.log" 2>&1
    ) &
    echo $! >"$dir/server.pid"

    export PULSE_SERVER=unix:$socket PULSE_CLIENTCONFIG=$dir/client.conf
    ready=0
    for _ in $(seq 100); do
      if ! alive "$(cat "$dir/server.pid")"; then
        break
      fi
      if [[ -S $socket ]] && pactl info >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if ((!ready)); then
      echo "pulse-server: the server in $dir did not come up; its log:" >&2
      sed 's/^/  /' "$dir/server.log" >&2 || true
      stop_server
      exit 1
    fi

    [[ -z $owner ]] || watch_owner "$owner" "$dir" server

    echo "PULSE_SERVER=$PULSE_SERVER" >"$dir/env"
    echo "PULSE_SERVER=$PULSE_SERVER"
    ;;
  stop)
    [[ -d $dir ]] || exit 0
    stop_server
    ;;
  *)
    usage
    ;;
esac
