#!/usr/bin/env bash
# `kiv pull` of a worktree one commit behind, against the three git commands
# it stands for (stash, fetch, rebase) run from a shell script, both timed as
# whole processes side by side by hyperfine. Everything lives in a temporary
# folder, KIV_HOME included; the remote is a local bare repository.
#   bash bench/kiv_pull.sh PATH/TO/kiv [RUNS]
set -euo pipefail
kiv=$(realpath "$1")
runs=${2:-60}
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-pull-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KIV_HOME="$work/home" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
git config --global user.name bench
git config --global user.email bench@localhost
git config --global init.defaultBranch main

git init -q --bare "$work/remote.git"
git clone -q "$work/remote.git" "$work/seeder" 2>/dev/null
echo one >"$work/seeder/notes.txt"
git -C "$work/seeder" add notes.txt
git -C "$work/seeder" commit -q -m one
git -C "$work/seeder" push -q origin main
git clone -q "$work/remote.git" "$work/worktree"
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

# Each run starts one commit behind again.
hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/times.json" \
    --prepare "git -C $work/worktree reset -q --hard $behind" \
    --command-name "three git commands" "sh $work/three.sh $work/worktree" \
    --command-name "kiv pull" "$kiv pull $work/worktree"
means=($(grep -o '"mean": [0-9.e-]*' "$work/times.json" | awk '{print $2}'))
awk -v s="${means[0]}" -v k="${means[1]}" \
    'BEGIN { printf "kiv pull / three git commands: %.2f (%.1f ms / %.1f ms)\n", k / s, k * 1000, s * 1000 }'
