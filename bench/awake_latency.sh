#!/usr/bin/env bash
# From the machine waking, or its network coming back, to the watch's
# first look at origin: a `kiv watch --interval 1h` runs on the worktree,
# and the tests' kiv (tests/cli/told_awake.cpp, built beside the tests as
# kiv-told-awake) is told "woke" and "network" in turn, ROUNDS times each
# (default 10), through its FIFO; the look is taken as the moment origin is
# asked (its upload-pack starts). The hour's interval means nothing else
# makes it look. First with the wait of 0 to 5 s before the look that the
# watch takes by design (so that machines waking together do not all ask
# origin in one second), then with that wait set to zero, which shows what
# the watch itself adds. Everything lives in a temporary folder, KIV_HOME
# included.
#   bash bench/awake_latency.sh PATH/TO/kiv-told-awake [ROUNDS]
set -euo pipefail
kiv=$(realpath "$1")
rounds=${2:-10}
bench=kiv-awake-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
asks="$work/asks"
cat >"$work/upload-pack.sh" <<SCRIPT
#!/bin/sh
date +%s.%N >>'$asks'
exec git-upload-pack "\$@"
SCRIPT
chmod +x "$work/upload-pack.sh"
git -C "$work/worktree" config remote.origin.uploadpack "$work/upload-pack.sh"
mkfifo "$work/news"

lines() { if [[ -f $asks ]]; then wc -l <"$asks"; else echo 0; fi; }
# Waits until origin was asked more than $1 times; fails after 60 s.
asked_beyond() {
    local n=$1 start=$SECONDS
    while (($(lines) <= n)); do
        ((SECONDS - start < 60)) || { echo "origin was not asked within 60 s" >&2; exit 1; }
        sleep 0.01
    done
}
summary() {
    sort -n | awk -v what="$1" '{ t[NR] = $1 } END {
        m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
        printf "  %-22s median %.3f s, min %.3f s, max %.3f s over %d rounds\n", what, m, t[1], t[NR], NR }'
}

# One watch, the two kinds of news in turn; $1: the wait before a look, in
# ms, or "random".
measure() {
    local jitter=$1 pid kind round n start
    : >"$work/woke.times"; : >"$work/network.times"
    if [[ $jitter == random ]]; then
        KIV_TEST_AWAKE_NEWS="$work/news" "$kiv" watch --interval 1h "$work/worktree" >/dev/null 2>&1 &
    else
        KIV_TEST_AWAKE_NEWS="$work/news" KIV_TEST_AWAKE_JITTER_MS=$jitter \
            "$kiv" watch --interval 1h "$work/worktree" >/dev/null 2>&1 &
    fi
    pid=$!
    asked_beyond "$(lines)"  # the look at start
    sleep 1
    for round in $(seq "$rounds"); do
        for kind in woke network; do
            n=$(lines)
            start=$(date +%s.%N)
            echo "$kind" >"$work/news"
            asked_beyond "$n"
            awk -v s="$start" -v e="$(tail -n 1 "$asks")" 'BEGIN { printf "%.3f\n", e - s }' >>"$work/$kind.times"
            # Lets the look finish before the next news.
            sleep 1
        done
    done
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
    if [[ $jitter == random ]]; then
        echo "from the news to the first look, with the watch's random wait of 0 to 5 s (by design):"
    else
        echo "from the news to the first look, with the wait set to $jitter ms:"
    fi
    summary "a wake:" <"$work/woke.times"
    summary "the network's return:" <"$work/network.times"
}

measure random
measure 0
