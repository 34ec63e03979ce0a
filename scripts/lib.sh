# Helpers shared by the project's scripts (bash). Source it after setting
# `script_name`, the name put before a failure. Each script keeps its own
# `say`, its clean-up and its checks.

# Fails the script: "<script_name>: FAILED: <message>" on standard error.
fail() {
  echo "${script_name}: FAILED: $*" >&2
  exit 1
}

# True when something accepts TCP connections on 127.0.0.1:PORT.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Fails when one of the PORTs on 127.0.0.1 is taken.
require_free_ports() {
  local port
  for port in "$@"; do
    if port_in_use "${port}"; then fail "port ${port} is already in use on 127.0.0.1"; fi
  done
}

# stop_process PID [GRACE]: SIGTERM to a process this script started, SIGKILL
# after GRACE seconds (default 10). Sets stopped_status to its exit status
# (137 when it was killed). An empty PID does nothing.
stop_process() {
  local pid="$1" grace="${2:-10}" waited=0
  stopped_status=0
  [ -n "${pid}" ] || return 0
  kill -TERM "${pid}" 2>/dev/null || true
  while kill -0 "${pid}" 2>/dev/null && [ "${waited}" -lt $((grace * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "${pid}" 2>/dev/null; then
    echo "${script_name}: process ${pid} did not stop within ${grace}s; killing it" >&2
    kill -KILL "${pid}" 2>/dev/null || true
  fi
  if wait "${pid}" 2>/dev/null; then stopped_status=0; else stopped_status=$?; fi
}

# wait_until WHAT PID LIMIT COMMAND...: runs COMMAND every fifth of a second
# until it succeeds; fails when the process PID ends first or after LIMIT
# seconds.
wait_until() {
  local what="$1" pid="$2" limit="$3" tries=0
  shift 3
  until "$@" >/dev/null 2>&1; do
    kill -0 "${pid}" 2>/dev/null || fail "${what} exited before it was ready"
    tries=$((tries + 1))
    [ "${tries}" -lt $((limit * 5)) ] || fail "${what} not ready after ${limit}s"
    sleep 0.2
  done
}

# show_tails LINES FILE...: the last LINES lines of each non-empty FILE, on
# standard error, each under a header naming it.
show_tails() {
  local lines="$1" file
  shift
  for file in "$@"; do
    [ -s "${file}" ] || continue
    echo "---- ${file} (last ${lines} lines)" >&2
    tail -n "${lines}" "${file}" >&2
  done
}
