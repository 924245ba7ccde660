#!/usr/bin/env bash
# How many git commands one saved file costs from the save to origin, on a
# shared branch: a `kiv watch --settle 1s --interval 5m` runs with a git
# first on PATH that notes each command and then runs the real one; a file
# is saved ROUNDS times (default 5), each time once origin holds the last.
# The floor is a script's `git add`, `git commit` and `git push`: 3. The
# first save after another machine moved the branch also asks git for the
# tree the commit goes on. Everything lives in a temporary folder.
#   bash bench/save_commands.sh PATH/TO/kiv [ROUNDS]
set -euo pipefail
kiv=$(realpath "$1")
rounds=${2:-5}
bench=kiv-commands-bench
# shellcheck source=repositories.sh
source "$(dirname "${BASH_SOURCE[0]}")/repositories.sh"
real_git=$(command -v git)
mkdir "$work/bin"
cat >"$work/bin/git" <<WRAPPER
#!/bin/sh
echo "\$*" >>"$work/commands"
exec "$real_git" "\$@"
WRAPPER
chmod +x "$work/bin/git"
(cd "$work/worktree" && "$kiv" share on --yes >/dev/null)
PATH="$work/bin:$PATH" "$kiv" watch --settle 1s --interval 5m "$work/worktree" >/dev/null 2>&1 &
sleep 3
counts=()
for round in $(seq "$rounds"); do
    : >"$work/commands"
    echo "saved in round $round" >"$work/worktree/notes.txt"
    until [[ $(git -C "$work/remote.git" show main:notes.txt 2>/dev/null) == "saved in round $round" ]]; do
        sleep 0.05
    done
    sleep 0.5
    counts+=("$(wc -l <"$work/commands")")
    echo "round $round: $(paste -sd, <"$work/commands" | sed 's/-C [^ ]* //g; s/--no-optional-locks //g' | cut -c1-160)"
done
printf '%s\n' "${counts[@]}" | awk '{ n[NR] = $1; s += $1 } END {
    printf "git commands from a save to origin: %s, the floor 3: %.2f times the floor on average\n",
           n[1] (NR > 1 ? " then " n[NR] : ""), s / NR / 3 }'
