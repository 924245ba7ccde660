#!/usr/bin/env bash
# Runs the Windows benchmark of a mingw-w64 build directory under Wine:
#   bash bench/wine-bench.sh BUILD_DIR [benchmark arguments]
# As for the tests, Wine gets a private prefix under the build tree, and a home
# of its own there too, so neither the user's Wine nor the real home is read
# or changed; the prefix's server is started and Wine's services brought up
# before the timing starts, and the server is stopped at the end.
set -euo pipefail

build_dir=${1:?usage: wine-bench.sh BUILD_DIR [benchmark arguments...]}
shift
build_dir=$(cd "$build_dir" && pwd)
bench="$build_dir/bench/run_git_win32_bench.exe"
[ -f "$bench" ] || { echo "$bench not built" >&2; exit 1; }

# shellcheck source=../cmake/wine-env.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/wine-env.sh"
export HOME="$build_dir/wine-home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
mkdir -p "$HOME"

trap 'LC_ALL=C.UTF-8 "$wineserver" -k >/dev/null 2>&1 || true' EXIT
wine_start

# Wine's services inherit the output of the first program of a session; the
# benchmark is not that program, so its output ends when it does.
LC_ALL=C.UTF-8 "$wine" "$bench" "$@"
