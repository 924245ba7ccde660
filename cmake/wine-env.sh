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

# Starts this prefix's server and brings Wine's services up with their output
# discarded: they inherit the output of the first program of a session and
# would hold its reader's pipes open.
wine_start() {
    LC_ALL=C.UTF-8 "$wineserver" -p
    # A new prefix takes 10 to 15 seconds to create; later runs reuse it.
    LC_ALL=C.UTF-8 "$wine" wineboot --init </dev/null >/dev/null 2>&1
}
