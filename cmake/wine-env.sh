# Sourced by the scripts that run a Windows build under Wine, with build_dir
# set to the build directory's absolute path. Wine gets a private prefix
# under the build tree, so nothing of the user's own Wine is used or changed.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || { echo "wine64 not found: apt-get install wine64" >&2; exit 1; }

export WINEPREFIX="$build_dir/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: the prefix needs neither, and their installers would ask;
# no menu entries written for the desktop of the real home either.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
# Wine's own user folders live in the prefix too.
mkdir -p "$WINEPREFIX"
# Wine turns Windows file names into Unix ones through the character set of
# its locale. Under the C locale (no LANG: a minimal system, a container, a
# scheduled job) that is an 8-bit one, so a test's folder "répo" comes out as
# other bytes than git writes, or cannot be made at all. Every command line of
# these scripts that runs Wine or its server therefore says LC_ALL=C.UTF-8
# (always there on Debian 12; LC_ALL, as it wins over whatever the caller
# set), and nothing else gets it: ctest, the git bridge and git keep the
# caller's locale. cmake/mingw-w64.cmake does the same for the programs ctest
# starts.

# The ids of every process of this prefix: its server and each Wine process
# (a program of Wine's own: the loader, the preloader, the server), known by
# the WINEPREFIX of its environment, which Wine passes on to every process it
# starts. The scripts and ctest have it too, and are not Wine's.
wine_processes() {
    local exe pid
    for exe in /proc/[0-9]*/exe; do
        pid=${exe#/proc/}
        pid=${pid%/exe}
        case $(readlink "$exe" 2>/dev/null) in
            */wine | */wine64 | */wine-preloader | */wine64-preloader | */wineserver | */wineserver64) ;;
            *) continue ;;
        esac
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
}

# Ends this prefix's server and every process of the prefix. The server ends
# what it knows of; Wine can leave a process hanging half started (its parent
# was ended while starting it) that no server knows and that never notices
# the server has gone: such a process, a console host say, would run on for
# ever with the output of whatever started it. So what is left is killed by
# its prefix, over a few rounds, as a dying server may yet start nothing new.
wine_stop() {
    LC_ALL=C.UTF-8 "$wineserver" -k >/dev/null 2>&1 || true
    local pids
    for _ in $(seq 50); do
        pids=$(wine_processes)
        [ -z "$pids" ] && return 0
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
        sleep 0.1
    done
    echo "wine-env.sh: processes of $WINEPREFIX still running: $pids" >&2
}

# Starts this prefix's server and brings Wine's services up with their output
# discarded: they inherit the output of the first program of a session and
# would hold its reader's pipes open, and so would the server, which the
# first program starts with its own output. What an earlier run left of the
# prefix (a run killed before it could stop its server) goes first.
wine_start() {
    wine_stop
    LC_ALL=C.UTF-8 "$wineserver" -p </dev/null >/dev/null 2>&1
    # A new prefix takes 10 to 15 seconds to create; later runs reuse it.
    LC_ALL=C.UTF-8 "$wine" wineboot --init </dev/null >/dev/null 2>&1
    # Wine's null display driver, not none: with no X display Wine makes no
    # window at all, and kivw.exe hears the end of the session through one.
    # Wine's desktop reads it as it starts, so a prefix that did not have it
    # starts once more.
    local drivers='HKCU\Software\Wine\Drivers'
    if ! LC_ALL=C.UTF-8 "$wine" reg query "$drivers" /v Graphics </dev/null 2>/dev/null | grep -q null; then
        LC_ALL=C.UTF-8 "$wine" reg add "$drivers" /v Graphics /d null /f </dev/null >/dev/null 2>&1
        wine_stop
        LC_ALL=C.UTF-8 "$wineserver" -p </dev/null >/dev/null 2>&1
        LC_ALL=C.UTF-8 "$wine" wineboot --init </dev/null >/dev/null 2>&1
    fi
}
