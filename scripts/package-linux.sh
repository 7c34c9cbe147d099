#!/usr/bin/env bash
# Packages the Linux build (scripts/build.sh) for users, into OUT_DIR:
#   sonvale_VERSION_ARCH.deb             the bundle in /usr/lib/vst3/Sonvale.vst3 (where VST3 hosts look
#                                        system-wide), sonvale-listen and sonvale-host in /usr/bin; its
#                                        Depends computed by dpkg-shlibdeps; checked with lintian
#   Sonvale-VERSION-linux-MACHINE.tar.gz the bundle alone, for other distributions
#   usage: package-linux.sh [BUILD_DIR [OUT_DIR]]   (default: build, and OUT_DIR = BUILD_DIR)
# SONVALE_MAINTAINER overrides the package's Maintainer ("Name <address>").
set -euo pipefail

source=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$source/build}")
out=$(realpath -m "${2:-$build}")
cd "$source"

if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "package-linux: $build is not a build folder; run scripts/build.sh" >&2
    exit 1
fi

cacheValue() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
buildType=$(cacheValue CMAKE_BUILD_TYPE)
websiteHost=$(cacheValue SONVALE_PRODUCT_WEBSITE_HOST)
version=$(sed -n 's/^project(Sonvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
bundle="$build/Sonvale_artefacts/${buildType:-Release}/VST3/Sonvale.vst3"
tools=(sonvale-listen sonvale-host)
maintainer="${SONVALE_MAINTAINER:-Sonvale <packages@$websiteHost>}"

for file in "$bundle" "${tools[@]/#/$build/tools/}"; do
    if [ ! -e "$file" ]; then
        echo "package-linux: $file is missing; run scripts/build.sh" >&2
        exit 1
    fi
done

architecture=$(dpkg --print-architecture)
machineFolder=$(cd "$bundle/Contents" && ls -d ./*-linux | head -n1)
machine=${machineFolder#./}
machine=${machine%-linux}

# Dates inside the packages come from the last commit, so the same sources give the same packages.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$(mktemp -d "${TMPDIR:-/tmp}/sonvale-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# Laid out as dpkg-shlibdeps expects a package being built: debian/control, and debian/sonvale/DEBIAN
# beside the files.
root="$stage/debian/sonvale"
doc="$root/usr/share/doc/sonvale"
vst3="$root/usr/lib/vst3/Sonvale.vst3"

# Stripped as Debian's own packaging strips: symbols a debugger would want, and the compiler's notes.
stripped() { strip --remove-section=.comment --remove-section=.note "$@"; }

install -d "$root/usr/bin" "$root/usr/share/man/man1" "$doc" "$root/usr/lib/vst3"
cp -R "$bundle" "$vst3"
find "$vst3" -type d -exec chmod 0755 {} +
find "$vst3" -type f -exec chmod 0644 {} +
while IFS= read -r -d '' module; do stripped --strip-unneeded "$module"; done < <(find "$vst3" -type f -name '*.so' -print0)
for tool in "${tools[@]}"; do
    install -m 0755 "$build/tools/$tool" "$root/usr/bin/$tool"
    stripped "$root/usr/bin/$tool"
    sed "s/@VERSION@/$version/" "packaging/debian/$tool.1" | gzip -9n > "$root/usr/share/man/man1/$tool.1.gz"
done
install -m 0644 packaging/debian/copyright "$doc/copyright"
{
    echo "sonvale ($version) stable; urgency=medium"
    echo
    echo "  * Release $version."
    echo
    echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n > "$doc/changelog.gz"
install -D -m 0644 packaging/debian/lintian-overrides "$root/usr/share/lintian/overrides/sonvale"
chmod 0644 "$root"/usr/share/man/man1/* "$doc/changelog.gz"

mkdir -p "$root/DEBIAN"
printf 'Source: sonvale\n\nPackage: sonvale\nArchitecture: any\n' > "$stage/debian/control"
objects=()
while IFS= read -r -d '' file; do objects+=("-e$file"); done \
    < <(cd "$stage" && find debian/sonvale/usr/bin debian/sonvale/usr/lib -type f \( -name '*.so' -o -perm -u+x \) -print0 | sort -z)
shlibs=$(cd "$stage" && dpkg-shlibdeps -O "${objects[@]}" | sed -n 's/^shlibs:Depends=//p')
# JUCE opens Xlib and its extensions with dlopen, out of dpkg-shlibdeps' sight: the window needs
# Xlib and Xext; the cursor, screen and render extensions are used when present.
depends="$shlibs, libx11-6, libxext6"
recommends="libxcursor1, libxinerama1, libxrandr2, libxrender1"

(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
# As dpkg-gencontrol counts: each file in whole KiB, rounded up, and 1 KiB for everything else.
installedSize=$(cd "$root" && find usr -printf '%y %s\n' | awk '{ kb += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print kb }')
cat > "$root/DEBIAN/control" <<EOF
Package: sonvale
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $installedSize
Depends: $depends
Recommends: $recommends
Section: sound
Priority: optional
Homepage: https://$websiteHost
Description: VST3 plug-in that streams a mix to a phone on the local network
 Sonvale is a VST3 audio effect for mono and stereo tracks and buses. It
 passes the audio through bit for bit and, while streaming is on, sends the
 same audio over the local network as raw 32-bit float UDP packets (port
 49320) to a companion phone app, so that a mix can be heard on a real phone.
 The phone pairs by scanning the QR code in the plug-in window.
 .
 The plug-in is installed in /usr/lib/vst3, where VST3 hosts look. Two tools
 come with it: sonvale-listen receives and records the stream as the phone
 app would, and sonvale-host plays audio through the plug-in with no DAW.
EOF
chmod 0644 "$root/DEBIAN/control"
find "$root" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb="$out/sonvale_${version}_$architecture.deb"
tarball="$out/Sonvale-$version-linux-$machine.tar.gz"
rm -f "$deb" "$tarball"
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
tar -C "$root/usr/lib/vst3" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - Sonvale.vst3 \
    | gzip -9n > "$tarball"

# Errors and warnings fail the packaging; every tag overridden is listed with its reason.
echo "package-linux: lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info --show-overrides "$deb"
echo "package-linux: lintian done"

echo "package-linux: $deb and $tarball"
