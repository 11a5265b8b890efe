#!/usr/bin/env bash
# Every character the wizard draws must have a font that the package depends
# on: a machine that has only those fonts (a clean install) would otherwise
# draw an empty box. Collects every character outside ASCII in the wizard's
# sources (comments included, to be safe) and in the run's notice that the
# completion page shows, adds the ellipsis that Qt draws in elided names, and
# asks fontconfig for the fonts that have each one; one of them must belong
# to a font package among the package's Depends.
# Usage: glyphs_test.sh SOURCE_DIR CPACK_CONFIG
set -euo pipefail
src=$1
config=$2
export LC_ALL=C.UTF-8

if ! command -v fc-list >/dev/null; then
  echo "Skipped: fc-list (fontconfig) is not installed, so no font can be asked for a character."
  exit 77
fi

depends=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$config")
[[ -n $depends ]] || { echo "FAIL: no Depends in $config" >&2; exit 1; }
font_packages=()
for dependency in ${depends//,/ }; do
  [[ $dependency == fonts-* ]] && font_packages+=("$dependency")
done
((${#font_packages[@]})) || { echo "FAIL: no font package among the Depends: $depends" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-glyphs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for package in "${font_packages[@]}"; do
  if ! dpkg-query -L "$package" >"$tmp/list" 2>/dev/null; then
    echo "FAIL: the package depends on $package, which is not installed here (scripts/setup installs it)" >&2
    exit 1
  fi
  grep -E '\.(ttf|otf|ttc|pcf|pcf\.gz)$' "$tmp/list" >>"$tmp/dependency-fonts" || true
done

sources=("$src"/src/wizard/*.cc "$src"/src/wizard/*.h "$src"/src/run/run.cc)
{
  grep -ohP '[^\x00-\x7F]' "${sources[@]}"
  echo '…' # Qt's ellipsis in elided names
} | sort -u >"$tmp/characters"

failures=0
count=0
while IFS= read -r character; do
  count=$((count + 1))
  code=$(printf '%04X' "'$character")
  fc-list ":charset=$code" file | sed 's/: *$//' | sort -u >"$tmp/have"
  if ! grep -qxFf "$tmp/dependency-fonts" "$tmp/have"; then
    where=$(grep -lF -- "$character" "${sources[@]}" 2>/dev/null | sed "s|^$src/||" | tr '\n' ' ')
    [[ -n $where ]] || where="Qt's own drawing"
    echo "FAIL: U+$code ($character, in $where) is in no font of ${font_packages[*]};" \
      "fonts here that have it: $(tr '\n' ' ' <"$tmp/have")" >&2
    failures=$((failures + 1))
  fi
done <"$tmp/characters"

if ((failures)); then
  echo "$failures of $count characters have no font among the package's Depends" >&2
  exit 1
fi
echo "All $count characters outside ASCII that the wizard draws have a font in ${font_packages[*]}."
