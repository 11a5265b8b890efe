#!/usr/bin/env bash
# Packs the build tree with CPack (as scripts/package does, but into a
# temporary folder) and checks the Debian package: the files it holds, its
# control fields, that the unpacked programs run, and its desktop entry.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2

if ! command -v dpkg-deb >/dev/null; then
  echo "Skipped: dpkg-deb is not installed, so no Debian package can be built or read here."
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The Debian revision names the release: 1~debN on Debian N.
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
os_id=$(. /etc/os-release && echo "${ID:-}")
os_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
if [[ $os_id == debian && $os_version =~ ^[0-9]+$ ]]; then
  [[ $release == "1~deb$os_version" ]] || fail "the Debian revision is '$release', not 1~deb$os_version"
fi
debian_version=$version-$release

# Packing: the programs come from the build tree as they are, never rebuilt;
# under umask 077, which must not reach the package's modes.
arch=$(dpkg --print-architecture)
if ! (umask 077 && cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
deb=$tmp/out/mirelund_${debian_version}_${arch}.deb
if [[ ! -f $deb ]]; then
  ls -l "$tmp/out" >&2
  echo "FAIL: cpack wrote no mirelund_${debian_version}_${arch}.deb" >&2
  exit 1
fi
# A version without an entry in packaging/changelog is not packaged.
sed 's/^set(CPACK_MIRELUND_CHANGELOG_DATE .*/set(CPACK_MIRELUND_CHANGELOG_DATE "")/' \
  "$build/CPackConfig.cmake" >"$tmp/no-entry.cmake"
if (cd "$tmp" && cpack --config "$tmp/no-entry.cmake" -B "$tmp/out-no-entry") >"$tmp/cpack.log" 2>&1; then
  fail "cpack packed a version that packaging/changelog has no entry for"
else
  grep -q "packaging/changelog has no entry for version $version" "$tmp/cpack.log" ||
    fail "cpack failed without saying that the changelog has no entry: $(tail -3 "$tmp/cpack.log")"
fi

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
  local actual
  actual=$(field "$1")
  [[ $actual == "$2" ]] || fail "$1 is '$actual', expected '$2'"
}
expect_field Package mirelund
expect_field Version "$debian_version"
expect_field Architecture "$arch"
expect_field Section utils
expect_field Priority optional
maintainer_form='^[^<]+ <[^@>]+@[^>]+>$'
[[ $(field Maintainer) =~ $maintainer_form ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
# Shared libraries found by dpkg-shlibdeps (these names hold across Debian
# releases), and what the wizard loads at run time, which no library
# dependency brings: its fonts and the SVG plugin for its icon.
depends=$(field Depends)
for package in libc6 libstdc++6 libqt6widgets6 libcurl4 fonts-liberation fonts-dejavu-core \
  fonts-noto-color-emoji libqt6svg6 hicolor-icon-theme; do
  # Debian 13's libraries with 64-bit time carry a t64 suffix (libcurl4t64).
  found=0
  for name in "$package" "${package}t64"; do
    [[ ", $depends," == *", $name "* || ", $depends," == *", $name,"* ]] && found=1
  done
  ((found)) || fail "Depends lacks $package: $depends"
done
# Debian's Description: a synopsis line, then an extended description whose
# lines begin with a space and whose paragraphs are parted by " .".
description=$(dpkg-deb --info "$deb" control |
  awk '/^Description:/ { on = 1; print; next } on && /^ / { print; next } { on = 0 }')
synopsis=$(sed -n '1s/^Description: //p' <<<"$description")
[[ -n $synopsis && ${#synopsis} -lt 80 && $synopsis != *. ]] ||
  fail "synopsis '$synopsis' is empty, 80 characters or more, or ends with a full stop"
extended=$(sed '1d' <<<"$description")
[[ $(grep -c '^ ' <<<"$extended") -ge 3 ]] || fail "no extended description: '$description'"
grep -q '^ \.$' <<<"$extended" || fail "extended description has no paragraph break"
grep -qv '^ ' <<<"$extended" && fail "extended description has a line without a leading space"

# Contents: everything under /usr, owned by root, the programs executable.
dpkg-deb --contents "$deb" >"$tmp/contents"
for path in usr/bin/mirelund usr/bin/mirelund-mock-ollama; do
  grep -Eq "^-rwxr-xr-x root/root .* \./$path$" "$tmp/contents" ||
    fail "$path is missing or not an executable owned by root"
done
for path in usr/share/applications/mirelund.desktop \
  usr/share/icons/hicolor/scalable/apps/mirelund.svg \
  usr/share/man/man1/mirelund.1.gz usr/share/man/man1/mirelund-mock-ollama.1.gz \
  usr/share/doc/mirelund/README.md usr/share/doc/mirelund/copyright \
  usr/share/doc/mirelund/changelog.gz usr/share/doc/mirelund/changelog.Debian.gz \
  usr/share/doc/mirelund/examples/encuesta.xlsx \
  usr/share/doc/mirelund/examples/nginx-ollama-pool.conf \
  usr/share/doc/mirelund/docs/screenshots/start-page.png \
  usr/share/metainfo/org.example.mirelund.metainfo.xml; do
  grep -Eq "^-rw-r--r-- root/root .* \./$path$" "$tmp/contents" ||
    fail "$path is missing or not a plain file readable by all and owned by root"
done
grep -Ev ' \./(usr/.*)?$' "$tmp/contents" | grep . && fail "files outside /usr"
# Folders 0755, files 0644 or 0755, though packed under umask 077.
grep '^d' "$tmp/contents" | grep -v '^drwxr-xr-x root/root ' | grep . &&
  fail "folders that are not 0755 and owned by root"
grep -Ev '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) ' "$tmp/contents" | grep . && fail "entries of another mode"

# Unpacked: the programs run on their own, stripped and without a library
# path into the build tree.
root=$tmp/root
dpkg-deb --extract "$deb" "$root"
for program in mirelund mirelund-mock-ollama; do
  exe=$root/usr/bin/$program
  readelf --section-headers "$exe" | grep -q '\.debug_info' && fail "$program is not stripped"
  readelf --dynamic "$exe" | grep -Eq 'RPATH|RUNPATH' && fail "$program carries a library path"
  readelf --section-headers "$exe" | grep -q '\.comment' && fail "$program keeps its .comment section"
done
status=0
out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/mirelund" --version 2>&1) || status=$?
[[ $status -eq 0 && $out == "mirelund $version" ]] ||
  fail "mirelund --version gave status $status and '$out'"
status=0
out=$(cd "$tmp" && env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/mirelund" --help 2>&1) || status=$?
[[ $status -eq 0 && $out == "usage: mirelund "* && $out == *"--version"* && $out == *"--input INPUT"* ]] ||
  fail "mirelund --help gave status $status and '$out'"
status=0
out=$("$root/usr/bin/mirelund-mock-ollama" --help 2>&1) || status=$?
[[ $status -eq 0 && $out == *"/api/generate"* ]] ||
  fail "mirelund-mock-ollama --help gave status $status and '$out'"

# The manual pages and the changelog name this version.
for page in mirelund mirelund-mock-ollama; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | head -1 | grep -q "\"mirelund $version\"" ||
    fail "$page.1 does not name version $version"
done
gzip -dc "$root/usr/share/doc/mirelund/changelog.gz" | head -1 |
  grep -q "^mirelund ($version) " || fail "the changelog's first entry is not for $version"
gzip -dc "$root/usr/share/doc/mirelund/changelog.Debian.gz" | head -1 |
  grep -q "^mirelund ($debian_version) " || fail "changelog.Debian's entry is not for $debian_version"

# The desktop entry: valid, and naming a program and an icon the package holds.
entry=$root/usr/share/applications/mirelund.desktop
if ! validation=$(desktop-file-validate "$entry" 2>&1) || [[ -n $validation ]]; then
  fail "desktop-file-validate: $validation"
fi
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[[ -x $root/usr/bin/$exec_program ]] || fail "Exec names '$exec_program', not in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "Icon '$icon' has no SVG"
grep -qx 'Terminal=false' "$entry" || fail "the entry asks for a terminal"
grep -qx 'Categories=Office;Qt;' "$entry" || fail "Categories are not 'Office;Qt;'"

# The licence: a machine-readable copyright file that grants the MIT
# (Expat) licence.
copyright=$root/usr/share/doc/mirelund/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file grants no Expat (MIT) licence"
grep -q 'Permission is hereby granted, free of charge' "$copyright" ||
  fail "the copyright file lacks the licence's text"

# AppStream metadata, valid and naming the menu entry, so that software
# centres list the program.
metainfo=$root/usr/share/metainfo/org.example.mirelund.metainfo.xml
if ! command -v appstreamcli >/dev/null; then
  fail "appstreamcli is not installed (scripts/setup installs Debian's appstream)"
elif ! validation=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1); then
  fail "appstreamcli validate: $validation"
fi
grep -q '<launchable type="desktop-id">mirelund.desktop</launchable>' "$metainfo" ||
  fail "the metainfo names no launchable menu entry"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "All package checks passed."
