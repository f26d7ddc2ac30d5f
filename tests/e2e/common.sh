# Set-up shared by the shell end-to-end tests; sourced by them, not run. It gives:
#   check NAME COMMAND...  runs COMMAND; prints "ok   NAME" or "FAIL NAME" and counts a failure in
#                          failures
#   contains FILE TEXT     whether FILE holds TEXT
#   make_work NAME         sets work to a new directory /tmp/sitedrop-NAME.XXXXXX; on exit the script's
#                          own cleanup_first runs (if it defines one), then server_pid and every pid in
#                          server_pids are killed and waited for, then the directory goes (KEEP_WORK=1
#                          keeps it)
#   wait_listening OUT MESSAGE ERR
#                          waits up to 10 s for the server's "listening on" line in file OUT; sets port
#                          and base (http://127.0.0.1:PORT), or prints MESSAGE and file ERR and exits 1

failures=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
}
contains() { grep -aqF -- "$2" "$1"; }

server_pid=""
server_pids=()
cleanup() {
  if declare -F cleanup_first >/dev/null; then cleanup_first; fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  # --one-file-system: should anything ever be mounted below $work, it stays.
  [ -n "${KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
}
make_work() {  # name
  work=$(mktemp -d "/tmp/sitedrop-$1.XXXXXX")
  trap cleanup EXIT
}

wait_listening() {  # the server's standard output, the message should it not start, its standard error
  for _ in $(seq 100); do grep -q '^listening on ' "$1" && break; sleep 0.1; done
  port=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$1")
  [ -n "$port" ] || { echo "$2"; cat "$3"; exit 1; }
  base="http://127.0.0.1:$port"
}
