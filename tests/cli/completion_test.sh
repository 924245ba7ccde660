#!/bin/bash
# The bash completion offers each command's words: it is sourced as
# bash-completion sources it, and each line below is completed as if <Tab>
# were pressed at its end. Run from a temporary folder holding one file and
# one folder, so that file and folder names are known.
set -u
completion=$(realpath "$1")
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir notes
: > todo.md
# shellcheck source=/dev/null
source "$completion"

failed=0
# Each row: the line typed so far | every word that must be offered | a word that must not be.
check() {
    local line=$1 wanted=$2 unwanted=${3:-}
    read -r -a COMP_WORDS <<< "$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kiv 2>/dev/null
    local got=" ${COMPREPLY[*]} " w
    for w in $wanted; do
        [[ $got == *" $w "* ]] || { echo "'$line<Tab>' does not offer '$w': [$got]"; failed=1; }
    done
    if [[ -n $unwanted && $got == *" $unwanted "* ]]; then
        echo "'$line<Tab>' offers '$unwanted': [$got]"
        failed=1
    fi
}

check 'kiv ' 'pull status watch add remove restore share undo resolve service help'
check 'kiv re' 'restore resolve remove'
check 'kiv pull --' '--quiet --json --branch --force'
check 'kiv resolve --' '--mine --theirs --both'
check 'kiv resolve t' 'todo.md'
check 'kiv service ' 'on off status'
check 'kiv service on ' '' 'off'
check 'kiv share ' 'on off status without with notes'
check 'kiv share wi' 'without with'
check 'kiv share without t' 'todo.md'
check 'kiv share on --' '--new-files --yes'
check 'kiv watch --' '--all --no-notify --interval --settle'
check 'kiv help s' 'share service status'
exit $failed
