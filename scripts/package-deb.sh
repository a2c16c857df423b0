#!/usr/bin/env bash
# Makes the Debian package from a build directory in which the server is built:
# what `cmake --install` puts under /usr, the binary stripped, the manual page compressed,
# the copyright and changelog, and a control file whose Depends dpkg-shlibdeps reads off the
# binary. No maintainer scripts: installing it enables and starts nothing.
# Usage: scripts/package-deb.sh BUILD_DIR OUT_DIR   (prints the path of the .deb)
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
here=$(realpath "$(dirname "$0")/../packaging/deb")
umask 022

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Laid out as dpkg-shlibdeps expects: debian/control beside the package's tree.
root=$work/debian/wsconsole
mkdir -p "$root"
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/wsconsole"
gzip -9n "$root/usr/share/man/man1/wsconsole.1"
doc=$root/usr/share/doc/wsconsole
mkdir -p "$doc"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n -c "$here/changelog" >"$doc/changelog.gz"
install -D -m 0644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/wsconsole"

version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
arch=$(dpkg --print-architecture)

mkdir -p "$root/DEBIAN"  # how dpkg-shlibdeps finds the package's root
printf 'Source: wsconsole\n\nPackage: wsconsole\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O debian/wsconsole/usr/bin/wsconsole | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$root/DEBIAN/control" <<EOF
Package: wsconsole
Version: $version
Architecture: $arch
Maintainer: wsconsole developers <wsconsole@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: interactive terminal over a WebSocket
 wsconsole gives every client that opens a WebSocket on /ws a fresh
 pseudo-terminal with a configured command running on it: what the command
 prints reaches the client, what the client sends is typed into the terminal.
 .
 The package holds the server, its manual page, a web page that is a complete
 terminal client, and a hardened systemd unit that is neither enabled nor
 started on installation. The server has no authentication of its own; put it
 behind a reverse proxy that terminates TLS and logs users in.
EOF
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"

deb=$out/wsconsole_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
