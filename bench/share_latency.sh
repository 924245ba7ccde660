#!/usr/bin/env bash
# From a save to origin holding it, on a shared branch: a `kiv watch
# --settle 2s --interval 5m` runs on the worktree, a file is saved, and the
# time until origin's branch holds the save is taken, ROUNDS times (default
# 8). The watch's next look at origin is minutes away: the save reaches it
# because the platform told the watch of it. Everything lives in a
# temporary folder, KIV_HOME included.
#   bash bench/share_latency.sh PATH/TO/kiv [ROUNDS]
set -euo pipefail
kiv=$(realpath "$1")
rounds=${2:-8}
bench=kiv-share-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
(cd "$work/worktree" && "$kiv" share on --yes >/dev/null)
"$kiv" watch --settle 2s --interval 5m "$work/worktree" >/dev/null 2>&1 &
sleep 3
times=()
for round in $(seq "$rounds"); do
    echo "saved in round $round" >"$work/worktree/notes.txt"
    start=$(date +%s.%N)
    until [[ $(git -C "$work/remote.git" show main:notes.txt 2>/dev/null) == "saved in round $round" ]]; do
        sleep 0.05
        if awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { exit !(n - s > 60) }'; then
            echo "round $round: origin did not hold the save within 60 s" >&2
            exit 1
        fi
    done
    end=$(date +%s.%N)
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')")
    echo "round $round: the save reached origin in ${times[-1]} s"
    sleep 1
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END {
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "from a save to origin, --settle 2s --interval 5m: median %.2f s, worst %.2f s over %d saves (target at most 5 s)\n", m, t[NR], NR }'
