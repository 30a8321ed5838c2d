#!/usr/bin/env bash
# A private gnome-keyring (its Secret Service only) for tests and the demo, on the session bus
# named by DBUS_SESSION_BUS_ADDRESS (a private one: scripts/dbus-session.sh).
#
#   scripts/keyring.sh start DIR [OWNER_PID]  < PASSWORD
#       Starts gnome-keyring-daemon with its home, data and runtime folders in DIR (created if
#       needed). The password on standard input creates the login keyring (the default
#       collection), unlocked; with nothing on standard input there is no login keyring and so
#       no default collection. Waits until the service answers on the bus (and, with a password,
#       until the login keyring is the default), then prints ORVIX_KEYRING_DIR=DIR. With
#       OWNER_PID, a watcher stops the daemon and removes DIR once that process has ended.
#   scripts/keyring.sh stop DIR
#       Stops the daemon started in DIR (and the watcher). Safe to call twice and when nothing
#       runs.
#
# The daemon's log is DIR/keyring.log; keyrings are stored under DIR/data/keyrings.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [OWNER_PID] < PASSWORD | stop DIR" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
command=$1
dir=$2

# alive PID, stop_group PIDFILE, watch_owner OWNER DIR NAME...
source "$(dirname "${BASH_SOURCE[0]}")/lib/service.sh"

stop_keyring() {
  stop_group "$dir/watcher.pid"
  stop_group "$dir/keyring.pid"
}

# Asks the bus; prints the reply or fails.
bus_call() {
  dbus-send --session --print-reply --reply-timeout=2000 "$@" 2>/dev/null
}

case $command in
  start)
    command -v gnome-keyring-daemon >/dev/null 2>&1 || {
      echo "keyring: gnome-keyring-daemon is not installed (Debian package: gnome-keyring)" >&2
      exit 1
    }
    [[ -n ${DBUS_SESSION_BUS_ADDRESS:-} ]] || {
      echo "keyring: DBUS_SESSION_BUS_ADDRESS names no session bus" >&2
      exit 1
    }
    owner=${3:-}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/keyring.pid ]] && alive "$(cat "$dir/keyring.pid")"; then
      echo "keyring: a keyring already runs in $dir" >&2
      exit 1
    fi
    mkdir -p "$dir/home" "$dir/data" "$dir/runtime"
    chmod 700 "$dir/home" "$dir/data" "$dir/runtime"
    password=$(cat)
    unlock=()
    [[ -z $password ]] || unlock=(--unlock)
    (
      cd "$dir"
      export HOME=$dir/home XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/runtime \
        XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache
      exec setsid gnome-keyring-daemon --foreground --components=secrets "${unlock[@]}" \
        < <(printf '%s' "$password") >"$dir/keyring.log" 2>&1
    ) &
    echo $! >"$dir/keyring.pid"
    unset password

    ready=0
    for _ in $(seq 100); do
      alive "$(cat "$dir/keyring.pid")" || break
      # Ours, not another keyring's that already serves this bus (ours then gives up).
      owner_pid=$(bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
        sed -n 's/^ *uint32 //p') || true
      if [[ $owner_pid == "$(cat "$dir/keyring.pid")" ]]; then
        if ((${#unlock[@]} == 0)) || bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
          org.freedesktop.Secret.Service.ReadAlias string:default | grep -q collection/login; then
          ready=1
          break
        fi
      fi
      sleep 0.05
    done
    if ((!ready)); then
      echo "keyring: the keyring in $dir did not come up; its log:" >&2
      sed 's/^/  /' "$dir/keyring.log" >&2 || true
      stop_keyring
      exit 1
    fi
    [[ -z $owner ]] || watch_owner "$owner" "$dir" keyring

    echo "ORVIX_KEYRING_DIR=$dir"
    ;;
  stop)
    [[ -d $dir ]] || exit 0
    stop_keyring
    ;;
  *)
    usage
    ;;
esac
