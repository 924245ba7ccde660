# Sourced by the benchmark scripts, with `bench` set to their name: a
# temporary folder `work`, removed on exit with any job the script left
# running, KIV_HOME in it; git configured for that folder alone (an
# identity, main as the first branch), a bare remote, a seeding clone that
# pushed one commit of notes.txt, and the worktree cloned from it.
work=$(mktemp -d "${TMPDIR:-/tmp}/$bench.XXXXXX")
# kill fails when no job is left, and errexit holds in the trap too.
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export KIV_HOME="$work/home"
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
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
