#!/usr/bin/env bash
# What keeping N worktrees in step costs while nothing arrives: one
# `kiv watch --all` over N added worktrees, against N separate
# `kiv watch DIR`, both running at once over the same SECONDS (default 150:
# five ticks at 30 s). For each: the CPU time of kiv and of the gits it
# ran, the wake-ups (context switches) of kiv's threads, and kiv's resident
# memory (VmRSS, summed over the processes). kiv's own CPU is the run time
# of its threads in nanoseconds (their schedstat): /proc/PID/stat gives it
# in ticks of 10 ms, each process's rounded on its own, while an idle watch
# uses a few ms a minute, so ten processes' ticks were mostly rounding
# (0.03 s against 0.11 s over 150 s, where nanoseconds measured at once say
# 0.070 s against 0.069 s). Each worktree is a clone of one bare origin;
# everything lives in a temporary folder, KIV_HOME included.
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

# The gits kiv ran and reaped, in ticks; kiv's own threads, in ns.
children_cpu_of() { awk '{ print $16 + $17 }' "/proc/$1/stat"; }
own_ns_of() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d\n", n }'; }
switches_of() {
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'
}
rss_of() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }
sum() { local f=$1 n=0 p; shift; for p in "$@"; do n=$((n + $($f "$p"))); done; echo "$n"; }

# Both run at once, over the same seconds, so that what else the machine
# does weighs on each alike (measured one after the other, on a machine
# busy with builds, the same two came out 1.3 times apart). Each process's
# watch takes its locks and settles first.
KIV_HOME="$work/home-all" "$kiv" watch --all --interval 30s >/dev/null 2>&1 &
all=$!
separate=()
for i in $(seq "$count"); do
    KIV_HOME="$work/home-one" "$kiv" watch --interval 30s "$work/one-$i" >/dev/null 2>&1 &
    separate+=($!)
done
sleep 5
snapshot() { echo "$(sum children_cpu_of "$@") $(sum own_ns_of "$@") $(sum switches_of "$@")"; }
read -r all_git0 all_own0 all_sw0 < <(snapshot "$all")
read -r sep_git0 sep_own0 sep_sw0 < <(snapshot "${separate[@]}")
sleep "$seconds"
read -r all_git1 all_own1 all_sw1 < <(snapshot "$all")
read -r sep_git1 sep_own1 sep_sw1 < <(snapshot "${separate[@]}")
all_rss=$(sum rss_of "$all")
sep_rss=$(sum rss_of "${separate[@]}")
kill -TERM "$all" "${separate[@]}"
wait "$all" "${separate[@]}" 2>/dev/null || true

say() {
    awk -v n="$1" -v p="$2" -v g="$3" -v o="$4" -v w="$5" -v r="$6" -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        c = g / hz + o / 1e9
        printf "%s: %d processes, in %d s: %.2f s of CPU (%.4f s in kiv itself; %.2f s an hour), %d wake-ups (%.0f an hour), %.1f MiB resident\n",
               n, p, s, c, o / 1e9, c * 3600 / s, w, w * 3600 / s, r / 1024 }'
}
say "one kiv watch --all over $count" 1 $((all_git1 - all_git0)) $((all_own1 - all_own0)) $((all_sw1 - all_sw0)) "$all_rss"
say "$count separate kiv watch" "$count" $((sep_git1 - sep_git0)) $((sep_own1 - sep_own0)) $((sep_sw1 - sep_sw0)) "$sep_rss"
awk -v a=$((all_own1 - all_own0)) -v b=$((sep_own1 - sep_own0)) 'BEGIN {
    if (b > 0) printf "kiv itself: one watch --all takes %.2f times the CPU of the separate watches\n", a / b }'
