#!/usr/bin/env bash
# What keeping N worktrees in step costs while nothing arrives: one
# `kiv watch --all` over N added worktrees, against N separate
# `kiv watch DIR`, measured one after the other in the same run, each over
# SECONDS (default 150: five ticks at 30 s). For each: the CPU time of kiv
# and of the gits it ran, the wake-ups (context switches) of kiv's threads,
# and kiv's resident memory (VmRSS, summed over the processes). Each
# worktree is a clone of one bare origin; everything lives in a temporary
# folder, KIV_HOME included.
#   bash bench/watch_many_idle.sh PATH/TO/kiv [SECONDS [N]]
set -euo pipefail
kiv=$(realpath "$1")
seconds=${2:-150}
count=${3:-10}
bench=kiv-watch-many-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
for i in $(seq "$count"); do
    git clone -q "$work/remote.git" "$work/all-$i"
    git clone -q "$work/remote.git" "$work/one-$i"
    KIV_HOME="$work/home-all" "$kiv" add "$work/all-$i" >/dev/null
done

cpu_of() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
own_cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
switches_of() {
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}
rss_of() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
sum() { local f=$1 n=0 p; shift; for p in "$@"; do n=$((n + $($f "$p"))); done; echo "$n"; }

# Waits until each process's watch took its locks and settled, then counts.
report() {
    local name=$1; shift
    sleep 5
    local cpu0 own0 sw0 cpu1 own1 sw1 rss
    cpu0=$(sum cpu_of "$@"); own0=$(sum own_cpu_of "$@"); sw0=$(sum switches_of "$@")
    sleep "$seconds"
    cpu1=$(sum cpu_of "$@"); own1=$(sum own_cpu_of "$@"); sw1=$(sum switches_of "$@"); rss=$(sum rss_of "$@")
    kill -TERM "$@"; wait "$@" 2>/dev/null || true
    awk -v n="$name" -v c=$((cpu1 - cpu0)) -v o=$((own1 - own0)) -v w=$((sw1 - sw0)) -v r="$rss" -v s="$seconds" -v k="$count" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {
        printf "%s: %d processes, in %d s: %.2f s of CPU (%.2f s in kiv itself; %.2f s an hour), %d wake-ups (%.0f an hour), %.1f MiB resident\n",
               n, (n ~ /separate/ ? k : 1), s, c / hz, o / hz, c / hz * 3600 / s, w, w * 3600 / s, r / 1024 }'
}

KIV_HOME="$work/home-all" "$kiv" watch --all --interval 30s >/dev/null 2>&1 &
report "one kiv watch --all over $count" $!

pids=()
for i in $(seq "$count"); do
    KIV_HOME="$work/home-one" "$kiv" watch --interval 30s "$work/one-$i" >/dev/null 2>&1 &
    pids+=($!)
done
report "$count separate kiv watch" "${pids[@]}"
