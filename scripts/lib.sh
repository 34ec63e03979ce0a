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

# The folder outside the checkout where builds keep what a later run on this
# machine can reuse (compiled objects, the Windows libraries), so that a fresh
# clone does not compile everything again: $VANTOREL_CACHE_DIR, else
# $XDG_CACHE_HOME/vantorel, else ~/.cache/vantorel. cmake/Dependencies.cmake
# finds the Windows libraries by the same rule. Where that folder cannot be
# made, build/cache in the checkout serves (reused only by this checkout).
cache_root() {
  local dir="${VANTOREL_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/vantorel}"
  if mkdir -p "${dir}" 2>/dev/null && [ -w "${dir}" ]; then
    echo "${dir}"
  else
    echo "${PWD}/build/cache"
  fi
}

# Makes every CMake tree configured from here on compile through ccache, with
# its store in the cache folder. Paths below the checkout are hashed relative
# to it, so another clone of the same sources (CI checks out afresh each run)
# hits the same entries. Does nothing without ccache or with VANTOREL_CCACHE=0.
use_ccache() {
  [ "${VANTOREL_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1 || return 0
  local dir="${CCACHE_DIR:-$(cache_root)/ccache}"
  mkdir -p "${dir}" 2>/dev/null || return 0
  export CCACHE_DIR="${dir}"
  export CCACHE_BASEDIR="${1:?checkout}"
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  # Read by CMake when a tree is first configured.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
}

# loopback_only COMMAND...: runs COMMAND in a network namespace of its own
# whose only interface is loopback, so that a test reaching for any other
# address fails at once (network unreachable, no name server) instead of
# sending a packet off the machine. Needs root or unprivileged user namespaces.
loopback_only() {
  local namespaces=(--net)
  [ "$(id -u)" = 0 ] || namespaces+=(--map-root-user)
  unshare "${namespaces[@]}" -- sh -c 'ip link set lo up && exec "$@"' loopback_only "$@"
}
