#!/usr/bin/env bash
# The Debian package's modes do not depend on the umask: a copy of the
# source tree made, configured and packed under umask 077 (0600 files, 0700
# folders) gives the same package contents (control.tar and data.tar, byte
# for byte) as one under umask 022. Only the package's data files are packed
# (the programs' folders are left out of the build, which needs no compiler
# run). The ar archive around them takes its members' modes from the umask:
# scripts/package runs CPack under umask 022.
# Skipped where dpkg-deb or git is missing or the source is not a git tree.
# Usage: umask_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

if ! command -v dpkg-deb >/dev/null || ! git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  echo "Skipped: dpkg-deb or git is missing, or $source_dir is not a git tree."
  exit 77
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-umask.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export SOURCE_DATE_EPOCH=1700000000
skip="src/analysis/text;src/analysis/platform;src/analysis/files;src/analysis/workbook;src/analysis/entries"
skip+=";src/analysis/http;src/analysis/model;src/analysis/records;src/report;src/run;src/wizard;src/app"
skip+=";tools/mock-ollama;examples;tests/support;tests;bench"

for mask in 077 022; do
  (
    umask "$mask"
    mkdir "$tmp/src-$mask"
    cd "$source_dir"
    git ls-files -z --cached --others --exclude-standard |
      xargs -0 cp --parents --no-dereference -t "$tmp/src-$mask" 2>/dev/null || true
  )
  (
    umask "$mask"
    cmake -S "$tmp/src-$mask" -B "$tmp/build-$mask" -G Ninja -DMIRELUND_SKIP="$skip" >"$tmp/configure.log" 2>&1 ||
      { cat "$tmp/configure.log" >&2; exit 1; }
    cd "$tmp/build-$mask" && cpack -B "$tmp/out-$mask" >"$tmp/cpack.log" 2>&1 ||
      { cat "$tmp/cpack.log" >&2; exit 1; }
  )
done
[[ $(stat -c %a "$tmp/src-077/packaging") == 700 && $(stat -c %a "$tmp/src-077/README.md") == 600 ]] ||
  { echo "FAIL: the copy made under umask 077 does not have 0700 folders and 0600 files" >&2; exit 1; }

debs=("$tmp"/out-022/*.deb)
other=$tmp/out-077/$(basename "${debs[0]}")
[[ -f ${debs[0]} && -f $other ]] || { echo "FAIL: cpack wrote no package" >&2; exit 1; }
for member in control.tar.gz data.tar.xz; do
  if ! cmp -s <(ar p "${debs[0]}" "$member") <(ar p "$other" "$member"); then
    echo "FAIL: the package's $member made under umask 077 differs from the one made under 022:" >&2
    diff <(dpkg-deb --contents "$other") <(dpkg-deb --contents "${debs[0]}") >&2 || true
    exit 1
  fi
done
echo "The same contents of $(basename "${debs[0]}") from copies made and packed under umask 077 and 022."
