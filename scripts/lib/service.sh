# Shell functions shared by the scripts that start private services (sound server, X displays).
# Source it; it defines nothing else.

# True while process PID runs (a zombie waiting to be reaped has ended).
alive() {
  local state
  state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# Ends the process group led by the pid stored in FILE (TERM, then KILL after about 3 s).
stop_group() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 150); do
    alive "$pid" || return 0
    sleep 0.02
  done
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
}

# Starts a watcher that stops the services whose pid files (names in DIR, without ".pid") are
# given, last first, and removes DIR, once process OWNER has ended; it ends by itself when the
# first of those pid files is gone (the services were stopped normally). Its own pid goes to
# DIR/watcher.pid.
watch_owner() {
  local owner=$1 dir=$2
  shift 2
  setsid bash -c '
    source "$1"; owner=$2; dir=$3; shift 3
    while alive "$owner" && [[ -f $dir/$1.pid ]]; do sleep 0.5; done
    if [[ -f $dir/$1.pid ]]; then
      rm -f "$dir/watcher.pid"
      for ((i = $#; i >= 1; i--)); do stop_group "$dir/${!i}.pid"; done
      rm -rf "$dir"
    fi' watcher "${BASH_SOURCE[0]}" "$owner" "$dir" "$@" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watcher.pid"
}

# Starts an X server (Xvfb or Xephyr, arguments after NAME) in its own session, with its pid and
# log in DIR/NAME.pid and DIR/NAME.log, and prints its display number once it accepts
# connections.
start_x_server() {
  local dir=$1 name=$2 fifo number=""
  shift 2
  fifo=$dir/$name.displayfd
  rm -f "$fifo"
  mkfifo "$fifo"
  (
    cd "$dir"
    exec setsid "$@" -displayfd 3 3>"$fifo" </dev/null >"$dir/$name.log" 2>&1
  ) &
  echo $! >"$dir/$name.pid"
  # The server writes its number and a newline once it listens; a server that dies closes the
  # fifo without writing. The timeout guards against a server that hangs before that.
  exec 4<"$fifo"
  read -r -t 20 number <&4 || true
  exec 4<&-
  rm -f "$fifo"
  if [[ ! $number =~ ^[0-9]+$ ]]; then
    echo "$1 did not start; its log:" >&2
    sed 's/^/  /' "$dir/$name.log" >&2 || true
    return 1
  fi
  echo "$number"
}
