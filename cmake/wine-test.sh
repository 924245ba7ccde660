#!/usr/bin/env bash
# Runs the tests of a Windows (mingw-w64) build directory under Wine:
#   bash cmake/wine-test.sh BUILD_DIR [extra ctest arguments]
# Wine gets a private prefix under the build tree, so nothing of the user's
# own Wine is used or changed. Its server is started once and Wine's services
# are brought up before the tests, with their output discarded (they inherit
# the output of the first program of a session, and would hold ctest's pipes
# open); the server of this prefix and every process of the prefix are
# stopped at the end, whatever happens. Each test program runs through
# wine-run.sh, which ends what the test leaves running.
set -euo pipefail

build_dir=${1:?usage: wine-test.sh BUILD_DIR [ctest arguments...]}
shift
build_dir=$(cd "$build_dir" && pwd)

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=wine-env.sh
source "$source_dir/cmake/wine-env.sh"

bridge_pid=
scratch=
stop() {
    [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null
    wine_stop
    [ -s "$build_dir/git_bridge_host.log" ] && cat "$build_dir/git_bridge_host.log" >&2
    [ -s "${KIV_WINE_LEFT_RUNNING:-}" ] && cat "$KIV_WINE_LEFT_RUNNING" >&2
    [ -n "$scratch" ] && rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tests that need the real git reach it through a helper on this side
# (Wine cannot connect a Linux program's pipes), on 127.0.0.1 and a port the
# system picks for this run. Without git or a host compiler they skip.
if command -v git >/dev/null && command -v g++ >/dev/null; then
    g++ -std=c++23 -O1 -o "$build_dir/git_bridge_host" "$source_dir/tests/bridge/git_bridge_host.cpp"
    rm -f "$build_dir/git_bridge_port"
    # Only this run's tests know the token; another local process that finds
    # the port gets no git run for it.
    KIV_GIT_BRIDGE_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    export KIV_GIT_BRIDGE_TOKEN
    # Its output goes to a file, printed at the end: a bridge that outlived a
    # killed run would otherwise hold the output of whatever ran the tests.
    "$build_dir/git_bridge_host" "$build_dir/git_bridge_port" </dev/null >"$build_dir/git_bridge_host.log" 2>&1 &
    bridge_pid=$!
    for _ in $(seq 100); do [ -s "$build_dir/git_bridge_port" ] && break; sleep 0.1; done
    KIV_GIT_BRIDGE_PORT=$(cat "$build_dir/git_bridge_port")
    export KIV_GIT_BRIDGE_PORT
fi

# The command's tests make their folders in a folder of this run in the Linux
# temporary folder, as drive Z: shows it: the real git on this side prints
# Linux paths, and from a folder on Z: a Windows program reads them back as
# the same folders. Wine keeps a folder that a console host it started still
# stands in, for some seconds after the test, so the run's folder goes when
# Wine has stopped.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-wine-tests.XXXXXX")
export KIV_TEST_TMPDIR="Z:$scratch"

wine_start

# What the tests left running, as wine-run.sh ended it.
export KIV_WINE_LEFT_RUNNING="$build_dir/wine-left-running.log"
: >"$KIV_WINE_LEFT_RUNNING"

# Tests run side by side, as many as the machine has cores unless
# KIV_WINE_TEST_JOBS says otherwise: each one's files live in a folder of its
# own and the bridge serves each run of git on a connection of its own.
ctest --test-dir "$build_dir" --timeout "${KIV_WINE_TEST_TIMEOUT:-300}" --output-on-failure \
    -j "${KIV_WINE_TEST_JOBS:-$(nproc)}" "$@"
