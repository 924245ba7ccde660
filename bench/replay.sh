#!/usr/bin/env bash
# `kiv pull` building the new tip away from the worktree (the branch's own
# commits replayed in git's object store, update-ref, read-tree -m -u),
# against what git itself does, each pair timed side by side in one hyperfine
# run:
#   1. a worktree of 50,000 files, one commit behind origin, with one commit
#      of its own and one uncommitted edit (to a file origin did not change):
#      `kiv pull` against `git pull --rebase --autostash origin main`
#      (target: at most 1.1);
#   2. 400 commits of its own (each its own small file), origin one commit
#      ahead (another file): `kiv pull` against `git fetch` + `git rebase`
#      (target: at most 1.5).
# The third target, an idle tick of the watch staying one git command, is
# bench/watch_idle.sh's. Before each timed command a prepare script puts the
# worktree back where it started: the branch at its own commits, the
# uncommitted edit, refs/remotes/origin/main at the old tip (so both sides
# fetch and replay each time), no stash entry. Everything lives in a
# temporary folder, KIV_HOME and git's global configuration included; the
# remotes are local bare repositories.
#   bash bench/replay.sh PATH/TO/kiv [RUNS_1 [RUNS_2]]
set -euo pipefail
kiv=$(realpath "$1")
runs_large=${2:-10}
runs_many=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-replay-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KIV_HOME="$work/home"
# git may not guess an identity: each repository names its own.
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
printf '[user]\n\tuseConfigOnly = true\n' >"$GIT_CONFIG_GLOBAL"

# (bench/repositories.sh sets a global identity and seeds notes.txt with one
# commit per git command; these repositories are built here instead, each
# with its own identity, by fast-import.)
#
# A repository's own identity. Automatic gc and maintenance are off: every
# run writes hundreds of new commits, and a `gc --auto` (run after a fetch and
# after a rebase) landing inside one timed run, or detached in the background
# of the next ones, would time the packing, not the pull. Both sides run
# under the same configuration.
configure() {
    git -C "$1" config user.name "$2"
    git -C "$1" config user.email "$2@localhost"
    git -C "$1" config gc.auto 0
    git -C "$1" config maintenance.auto false
}
new_remote() {
    git init -q --bare -b main "$1"
    configure "$1" origin
}
# A fast-import stream's text: its length, then itself.
data() { printf 'data %d\n%s\n' "$(printf '%s' "$1" | wc -c)" "$1"; }
# One commit on origin's main that changes one file.
origin_commit() {
    local remote=$1 path=$2 content=$3
    {
        echo "commit refs/heads/main"
        echo "committer origin <origin@localhost> $(date +%s) +0000"
        data "origin changes $path"
        echo "from refs/heads/main^0"
        echo "M 100644 inline $path"
        data "$content"
    } | git -C "$remote" fast-import --quiet
}
# One figure of each command in hyperfine's JSON (mean, median, user, system), in order.
field() { grep -o "\"$1\": [0-9.e-]*" "$2" | awk '{ print $2 }'; }
# Times the baseline and kiv side by side, and says whether kiv meets the
# target: kiv's mean at most TARGET times the baseline's.
compare() {
    local label=$1 target=$2 warmup=$3 runs=$4 prepare=$5 base_name=$6 base=$7 means medians users systems
    echo
    echo "== $label"
    hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$work/times.json" \
        --prepare "$prepare" \
        --command-name "$base_name" "$base" \
        --command-name "kiv pull" "$kiv pull $wt"
    mapfile -t means < <(field mean "$work/times.json")
    mapfile -t medians < <(field median "$work/times.json")
    mapfile -t users < <(field user "$work/times.json")
    mapfile -t systems < <(field system "$work/times.json")
    # The target is on the mean wall-clock times. The ratio of CPU time
    # (user + system, the gits included) is shown beside it: it moves less
    # when other work shares the machine.
    summary+=("$(awk -v l="$label" -v b="$base_name" -v t="$target" \
        -v bm="${means[0]}" -v km="${means[1]}" -v bd="${medians[0]}" -v kd="${medians[1]}" \
        -v bu="${users[0]}" -v ku="${users[1]}" -v bs="${systems[0]}" -v ks="${systems[1]}" 'BEGIN {
        r = km / bm; c = (ku + ks) / (bu + bs)
        printf "%s: kiv pull %.1f ms, %s %.1f ms (means; medians %.1f and %.1f ms): ratio %.3f (of medians %.3f; of CPU time %.3f), target at most %s: %s",
               l, km * 1000, b, bm * 1000, kd * 1000, bd * 1000, r, kd / bd, c, t, (r <= t ? "met" : "MISSED") }')")
}
# Both sides once from the same start, outside the timing: they must agree
# on the tree they end at, keep the uncommitted edit, and leave no stash
# entry. The first fetch brings origin's objects; from then on each side's
# fetch finds them here, negotiates, and moves the remote-tracking ref.
same_result() {
    local prepare=$1 base=$2 edited=${3:-} base_tree kiv_tree
    sh "$prepare"
    $base >/dev/null 2>&1
    base_tree=$(git -C "$wt" rev-parse HEAD^{tree})
    [[ -z $edited ]] || grep -q "an uncommitted edit" "$wt/$edited"
    sh "$prepare"
    "$kiv" pull "$wt" >/dev/null
    kiv_tree=$(git -C "$wt" rev-parse HEAD^{tree})
    [[ -z $edited ]] || grep -q "an uncommitted edit" "$wt/$edited"
    if [[ $base_tree != "$kiv_tree" ]] || git -C "$wt" rev-parse -q --verify refs/stash >/dev/null; then
        echo "kiv pull and the baseline do not end alike ($kiv_tree against $base_tree)" >&2
        exit 1
    fi
}
summary=()

# 1. 50,000 files in 250 folders, origin one commit ahead (d001/f000), one
# commit of the worktree's own (d000/f001), one uncommitted edit (d002/f000).
new_remote "$work/large.git"
{
    echo "commit refs/heads/main"
    echo "committer origin <origin@localhost> $(date +%s) +0000"
    data "50,000 files"
    awk 'BEGIN { for (d = 0; d < 250; d++) for (f = 0; f < 200; f++) {
        text = sprintf("file %d of folder %d\n", f, d)
        printf "M 100644 inline d%03d/f%03d\ndata %d\n%s\n", d, f, length(text), text } }'
} | git -C "$work/large.git" fast-import --quiet
wt=$work/large
git clone -q "$work/large.git" "$wt"
configure "$wt" laptop
echo "a commit of the laptop's" >>"$wt/d000/f001"
git -C "$wt" commit -q -am "the laptop's own commit"
start=$(git -C "$wt" rev-parse HEAD)
old=$(git -C "$wt" rev-parse refs/remotes/origin/main)
origin_commit "$work/large.git" d001/f000 "origin's change"
cat >"$work/prepare-large.sh" <<SCRIPT
set -e
if [ -d "$wt/.git/rebase-merge" ] || [ -d "$wt/.git/rebase-apply" ]; then git -C "$wt" rebase --abort; fi
git -C "$wt" reset -q --hard $start
git -C "$wt" update-ref refs/remotes/origin/main $old
git -C "$wt" stash clear
echo "an uncommitted edit" >>"$wt/d002/f000"
SCRIPT
pull_rebase="git -C $wt pull -q --rebase --autostash origin main"
same_result "$work/prepare-large.sh" "$pull_rebase" d002/f000
compare "target 1, 50,000 files, one commit each side, one uncommitted edit" 1.1 1 "$runs_large" \
    "sh $work/prepare-large.sh" "git pull --rebase --autostash" "$pull_rebase"
rm -rf "$wt" "$work/large.git"

# 2. 400 commits of the worktree's own, each adding its own small file;
# origin one commit ahead, changing notes.txt.
new_remote "$work/many.git"
{
    echo "commit refs/heads/main"
    echo "committer origin <origin@localhost> $(date +%s) +0000"
    data "notes"
    echo "M 100644 inline notes.txt"
    data "one"
} | git -C "$work/many.git" fast-import --quiet
wt=$work/many
git clone -q "$work/many.git" "$wt"
configure "$wt" laptop
now=$(date +%s)
awk -v now="$now" 'BEGIN {
    for (i = 1; i <= 400; i++) {
        message = sprintf("the laptop'"'"'s commit %d", i); text = sprintf("commit %d\n", i)
        printf "commit refs/heads/main\ncommitter laptop <laptop@localhost> %d +0000\n", now - 400 + i
        printf "data %d\n%s\n", length(message), message
        if (i == 1) printf "from refs/heads/main^0\n"
        printf "M 100644 inline own/%03d.txt\ndata %d\n%s\n", i, length(text), text } }' |
    git -C "$wt" fast-import --quiet --force
git -C "$wt" reset -q --hard main
start=$(git -C "$wt" rev-parse HEAD)
old=$(git -C "$wt" rev-parse refs/remotes/origin/main)
[[ $(git -C "$wt" rev-list --count "$old..$start") == 400 ]]
origin_commit "$work/many.git" notes.txt "two"
cat >"$work/prepare-many.sh" <<SCRIPT
set -e
if [ -d "$wt/.git/rebase-merge" ] || [ -d "$wt/.git/rebase-apply" ]; then git -C "$wt" rebase --abort; fi
git -C "$wt" reset -q --hard $start
git -C "$wt" update-ref refs/remotes/origin/main $old
git -C "$wt" stash clear
SCRIPT
# kiv pull fetches before it replays, so the baseline does too: both start
# with refs/remotes/origin/main at the old tip and origin's objects already
# here (the first run fetched them), and each fetch negotiates and moves that
# ref. The two commands run through one sh, as kiv's gits run from kiv.
cat >"$work/fetch-rebase.sh" <<'SCRIPT'
git -C "$1" fetch -q origin main && git -C "$1" rebase -q origin/main
SCRIPT
# same_result's run of each side is its warm-up here: each run takes seconds.
same_result "$work/prepare-many.sh" "sh $work/fetch-rebase.sh $wt"
compare "target 2, 400 commits of its own to replay, origin one commit ahead" 1.5 0 "$runs_many" \
    "sh $work/prepare-many.sh" "git fetch + git rebase" "sh $work/fetch-rebase.sh $wt"

echo
printf '%s\n' "${summary[@]}"
echo "target 3, an idle tick of the watch: bash bench/watch_idle.sh $1"
