#!/usr/bin/env bash
# The Debian package as a user gets it: scripts/package-linux.sh packages the build (lintian's verdict
# is printed), the package's control fields and file list are checked, it is installed with dpkg into
# a throw-away root with its own package database (the machine's own is never touched), the installed
# sonvale-host loads the installed bundle and passes audio through bit for bit, and purging it leaves
# nothing behind. Runs with a private, empty /tmp/.X11-unix, as loading the plug-in connects to display
# :0, and where nothing else holds UDP port 49320 (the test command's private network namespace).
#   usage: debian-package.sh BUILD_DIR
set -euo pipefail

if [ -z "${SONVALE_PACKAGE_MOUNTS_PRIVATE:-}" ]; then
    export SONVALE_PACKAGE_MOUNTS_PRIVATE=1
    mapping=()
    [ "$(id -u)" -ne 0 ] && mapping=(--map-root-user)
    exec unshare "${mapping[@]}" --mount -- "$0" "$@"
fi
if [ -d /tmp/.X11-unix ]; then
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
fi
unset DISPLAY

source="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "$1")"
# dpkg looks for ldconfig and friends on the PATH before it installs anything.
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"

work="$(mktemp -d "${TMPDIR:-/tmp}/sonvale-deb-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
. "$source/tests/packaging/check.sh"

"$source/scripts/package-linux.sh" "$build" "$work/out"

version=$(projectVersion "$source")
architecture=$(dpkg --print-architecture)
deb="$work/out/sonvale_${version}_$architecture.deb"
tarball=$(ls "$work"/out/Sonvale-"$version"-linux-*.tar.gz)
bundle="$build/Sonvale_artefacts/$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")/VST3/Sonvale.vst3"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes; $(basename "$tarball"), $(stat -c %s "$tarball") bytes"

field() { dpkg-deb --field "$deb" "$1"; }
check "Package is sonvale" test "$(field Package)" = sonvale
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $architecture" test "$(field Architecture)" = "$architecture"
check "Section is sound" test "$(field Section)" = sound
check "Maintainer has a name and an address" grep -qE '^[^<]+ <[^@ ]+@[^> ]+>$' <<<"$(field Maintainer)"
check "Description has a synopsis and a long text" test "$(dpkg-deb --field "$deb" Description | wc -l)" -gt 5
# The module links the C++ run-time, curl, FreeType, libpng, libjpeg and zlib; JUCE opens Xlib by dlopen.
depends=$(field Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libgcc-s1 libcurl4 libfreetype6 libpng16-16 libjpeg62-turbo zlib1g libx11-6 libxext6; do
    check "Depends names $library" grep -qE "(^|, )${library//+/\\+}( |,|$)" <<<"$depends"
done
installedSize=$(field Installed-Size)
# dpkg's own measure: every file in whole KiB, rounded up, and 1 KiB for each folder.
actualKb=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$6 != "./" { kb += $1 ~ /^d/ ? 1 : int(($3 + 1023) / 1024) } END { print kb }')
check "Installed-Size ($installedSize KiB) is the files' size" test "$installedSize" = "$actualKb"

# Exactly the bundle, the two tools, their manual pages and the documents; all root's, with the
# modes Debian expects.
dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort > "$work/listing"
{
    (cd "$bundle/.." && find Sonvale.vst3 -type f) | sed 's|^|-rw-r--r-- root/root ./usr/lib/vst3/|'
    for file in usr/bin/sonvale-host usr/bin/sonvale-listen; do echo "-rwxr-xr-x root/root ./$file"; done
    for file in usr/share/man/man1/sonvale-host.1.gz usr/share/man/man1/sonvale-listen.1.gz \
        usr/share/doc/sonvale/copyright usr/share/doc/sonvale/changelog.gz usr/share/lintian/overrides/sonvale; do
        echo "-rw-r--r-- root/root ./$file"
    done
} | sort > "$work/expected"
check "the package holds exactly the bundle, the tools and their documents" diff "$work/expected" "$work/listing"
check "the tarball holds the same bundle" diff <(tar -tzf "$tarball" | grep -v '/$' | sort) \
    <(cd "$bundle/.." && find Sonvale.vst3 -type f | sort)

# A throw-away root with a package database of its own.
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
dpkgInRoot() {
    # The throw-away root holds none of the libraries: the running system provides them.
    dpkg --root="$root" --admindir="$admin" --log="$work/dpkg.log" --force-not-root --force-depends "$@"
}
dpkgInRoot --install "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
check "dpkg records the package as installed in the throw-away root" \
    test "$(dpkg-query --admindir="$admin" -W -f='${Status} ${Version}' sonvale)" = "install ok installed $version"

installed="$root/usr/lib/vst3/Sonvale.vst3"
installedModule=$(ls "$installed"/Contents/*-linux/Sonvale.so)
buildId() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }
check "the installed module is the built one" \
    test "$(buildId "$installedModule")" = "$(buildId "$(ls "$bundle"/Contents/*-linux/Sonvale.so)")"
check "the installed module and tools are stripped" \
    bash -c "! readelf -S '$installedModule' '$root/usr/bin/sonvale-host' '$root/usr/bin/sonvale-listen' | grep -q '\.symtab'"
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
check "the tarball's bundle is the package's" diff -r "$work/unpacked/Sonvale.vst3" "$installed"
"$root/usr/bin/sonvale-host" --scan "$installed" >"$work/scan.log" 2>&1 || true
cat "$work/scan.log"
check "the installed sonvale-host scans the installed bundle" grep -q '^  version:      '"$version"'$' "$work/scan.log"
"$root/usr/bin/sonvale-host" --play "$installed" --seconds 0.5 >"$work/play.log" 2>&1 || true
cat "$work/play.log"
check "it loads the bundle from the installed place" grep -qF "Loaded Sonvale $version from $installed" "$work/play.log"
check "the audio passes through bit for bit" grep -q 'output identical to input: yes (0 blocks changed)' "$work/play.log"
check "sonvale-listen runs from the installed place" "$root/usr/bin/sonvale-listen" --help

dpkgInRoot --purge sonvale >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
check "purging leaves nothing of the package behind" test -z "$(find "$root" -mindepth 1 -not -path "$root/var*")"
check "dpkg no longer knows the package" bash -c "! grep -qx 'Package: sonvale' '$admin/status'"

if [ "$failures" -ne 0 ]; then
    echo "FAIL: $failures check(s) failed"
    exit 1
fi
echo "Debian package: every check passed"
