#!/usr/bin/env bash
# `kiv pull` of a worktree one commit behind, against the three git commands
# it stands for (stash, fetch, rebase) run from a shell script, both timed as
# whole processes side by side by hyperfine. Everything lives in a temporary
# folder, KIV_HOME included; the remote is a local bare repository.
#   bash bench/kiv_pull.sh PATH/TO/kiv [RUNS [ROUNDS]]
set -euo pipefail
kiv=$(realpath "$1")
runs=${2:-60}
bench=kiv-pull-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
behind=$(git -C "$work/worktree" rev-parse HEAD)
echo two >>"$work/seeder/notes.txt"
git -C "$work/seeder" commit -q -am two
git -C "$work/seeder" push -q origin main

cat >"$work/three.sh" <<'SCRIPT'
#!/bin/sh
git -C "$1" stash --include-untracked >/dev/null
git -C "$1" fetch -q origin main
git -C "$1" rebase -q -X theirs origin/main
SCRIPT

# The machine's speed drifts over seconds, so the two sides are timed in
# short alternating rounds and each figure is the median of the per-round
# ratios. Two cases: the worktree one commit behind (each run starts there
# again), and idle, nothing having arrived (the case of nearly every tick of
# a watch).
rounds=${3:-6}
per_round=$(( (runs + rounds - 1) / rounds ))
compare() {
    local name=$1 prepare=$2 target=$3 ratios=() round means ratio
    for round in $(seq "$rounds"); do
        hyperfine -N --style none --warmup 3 --runs "$per_round" --export-json "$work/times.json" \
            --prepare "$prepare" \
            --command-name "three git commands" "sh $work/three.sh $work/worktree" \
            --command-name "kiv pull" "$kiv pull $work/worktree" >/dev/null
        means=($(grep -o '"mean": [0-9.e-]*' "$work/times.json" | awk '{print $2}'))
        ratio=$(awk -v s="${means[0]}" -v k="${means[1]}" 'BEGIN { printf "%.3f", k / s }')
        ratios+=("$ratio")
        awk -v n="$name" -v r="$round" -v s="${means[0]}" -v k="${means[1]}" -v q="$ratio" \
            'BEGIN { printf "%s, round %d: kiv pull %.1f ms, three git commands %.1f ms, ratio %.3f\n", n, r, k * 1000, s * 1000, q }'
    done
    printf '%s\n' "${ratios[@]}" | sort -n | awk -v n="$name" -v t="$target" '{ r[NR] = $1 } END {
        m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "%s: kiv pull / three git commands, median of %d rounds: %.2f%s\n", n, NR, m, t }'
}

compare "one commit behind" "git -C $work/worktree reset -q --hard $behind" " (no target: kiv does more)"
ahead=$(git -C "$work/seeder" rev-parse HEAD)
compare "idle" "git -C $work/worktree reset -q --hard $ahead" " (target at most 0.5)"
