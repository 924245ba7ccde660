#!/usr/bin/env bash
# Runs one Windows test program under Wine, for ctest (the emulator of the
# test programs, see tests/windows.cmake):
#   bash cmake/wine-run.sh WINE PROGRAM [ARGUMENTS...]
# Every Wine process keeps the Unix standard error of the process that
# started it, whatever Windows handles it was given: a process that a test
# started, and that outlives the test, holds the pipe ctest reads, and ctest
# waits on that pipe until its time-out. Wine leaves such processes now and
# then: a process whose parent was ended while it was being started (a
# console host git was starting for itself, say) can hang half started, out
# of reach of the Windows calls that end processes, for ever. So the
# program's standard error goes to a file of its own, printed when the
# program ends; its standard output stays ctest's pipe (Wine gives the
# programs it starts /dev/null there). Whatever still holds that file then
# was started by the test and outlived it: it is ended here, and named.
set -u

wine=${1:?usage: wine-run.sh WINE PROGRAM [ARGUMENTS...]}
shift

err=$(mktemp "${TMPDIR:-/tmp}/kiv-wine-stderr.XXXXXX")
# See wine-env.sh for the locale: Wine alone gets C.UTF-8.
LC_ALL=C.UTF-8 "$wine" "$@" 2>"$err"
status=$?
cat "$err" >&2
# A program that fails before it prints anything (Wine failing to start it)
# says nothing of itself: its status at least shows in the test's output.
[ "$status" -ne 0 ] && echo "wine-run.sh: $(basename "$1") ended with status $status" >&2

# Only Windows programs count. The Wine server keeps a copy of what a
# program's standard handles were made from while it still needs the
# objects; and Wine's own services, when this test was the one to start
# them, serve the tests side by side and stay until the run ends
# (wine-test.sh).
left_by_test() {
    case $(readlink "/proc/$1/exe" 2>/dev/null) in
        */wine | */wine64 | */wine-preloader | */wine64-preloader) ;;
        *) return 1 ;;
    esac
    case $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) in
        *'\system32\services.exe'* | *'\system32\winedevice.exe'* | *'\system32\plugplay.exe'* | \
            *'\system32\svchost.exe'* | *'\explorer.exe'* | *'\system32\rpcss.exe'*) return 1 ;;
    esac
    return 0
}

holders() {
    local fd pid
    for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$err" 2>/dev/null); do
        pid=${fd#/proc/}
        pid=${pid%%/*}
        left_by_test "$pid" && echo "$pid"
    done | sort -u
}

# A moment for what is ending anyway (a console host whose program has just
# ended) to go by itself.
left=$(holders)
for _ in $(seq 20); do
    [ -z "$left" ] && break
    sleep 0.1
    left=$(holders)
done
if [ -n "$left" ]; then
    for pid in $left; do
        line="wine-run.sh: ended a process that $(basename "$1")${2:+ $2} left running: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        echo "$line" >&2
        # wine-test.sh names them all once the tests are done.
        [ -n "${KIV_WINE_LEFT_RUNNING:-}" ] && echo "$line" >>"$KIV_WINE_LEFT_RUNNING"
        kill -KILL "$pid" 2>/dev/null
    done
fi
rm -f "$err"
exit "$status"
