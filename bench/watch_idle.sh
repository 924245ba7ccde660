#!/usr/bin/env bash
# What an idle `kiv watch --interval 30s` costs, nothing arriving: CPU time
# (kiv and the gits it ran) and the wake-ups (context switches) of its
# long-lived threads, counted over SECONDS (default 150: five ticks) and
# scaled to an hour. A second kiv, when given, is measured the same way in
# the same run, for a comparison. Everything lives in a temporary folder,
# KIV_HOME included.
#   bash bench/watch_idle.sh PATH/TO/kiv [SECONDS [OTHER/kiv]]
set -euo pipefail
seconds=${2:-150}
bench=kiv-watch-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
echo "a draft" >"$work/worktree/draft.txt"

# CPU ticks of the process, its threads and its reaped children (the gits),
# and of the process and its threads alone.
cpu_of() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
own_cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of the threads alive now (the main and the signal thread).
switches_of() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}

measure() {
    local kiv=$1 name=$2 home="$work/home-$2"
    KIV_HOME="$home" "$kiv" watch --interval 30s "$work/worktree" >/dev/null 2>&1 &
    local pid=$!
    sleep 3
    local cpu0 own0 sw0 cpu1 own1 sw1
    cpu0=$(cpu_of "$pid"); own0=$(own_cpu_of "$pid"); sw0=$(switches_of "$pid")
    sleep "$seconds"
    cpu1=$(cpu_of "$pid"); own1=$(own_cpu_of "$pid"); sw1=$(switches_of "$pid")
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
    awk -v n="$name" -v c=$((cpu1 - cpu0)) -v o=$((own1 - own0)) -v w=$((sw1 - sw0)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        ticks = s / 30
        printf "%s: in %d s (%d ticks): %.3f s of CPU, %d wake-ups, %.1f a tick\n", n, s, ticks, c / hz, w, w / ticks
        printf "%s: an hour at a 30 s interval: %.2f s of CPU (%.2f s in kiv itself, the rest in git), %.0f wake-ups\n",
               n, c / hz * 3600 / s, o / hz * 3600 / s, w * 3600 / s }'
}

measure "$(realpath "$1")" "kiv watch"
if [[ -n ${3:-} ]]; then measure "$(realpath "$3")" "other kiv watch"; fi
