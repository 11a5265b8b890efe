#!/usr/bin/env bash
# The Windows dependencies' archive (scripts/windows --save-deps, --load-deps,
# --check-deps) on a small stand-in for the cache: a prefix holding only the
# files that name each library's version, and the stamps. Checks that an
# archive loads into an empty cache elsewhere, its paths moved there, that
# stamps from before the pins are taken when the prefix holds the pinned
# versions, and that an archive or a cache with another version, or one
# cut short, is refused with the dependency named.
# Usage: windows_deps_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
windows=$source_dir/scripts/windows
manifest=$source_dir/packaging/windows/dependencies.txt

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mirelund-windows-deps.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pinned() { awk -v n="$1" '$1 == n { print $2 " " $3 }' "$manifest"; }
upstream() { # as scripts/windows derives it
  local v=${1#*:}
  v=${v%-*}
  v=${v%%[+~]*}
  echo "${v%.dfsg*}"
}
version_of() { upstream "$(awk -v n="$1" '$1 == n { print $3 }' "$manifest")"; }

# A cache at $1 whose prefix names itself in its pkg-config files; stamps in
# the pinned form, or (legacy) holding only a build time.
make_cache() {
  local cache=$1 form=$2 p=$1/prefix name pc
  mkdir -p "$p/include" "$p/lib/pkgconfig" "$p/share/pkgconfig" "$cache/stamps"
  echo "#define ZLIB_VERSION \"$(version_of zlib)\"" >"$p/include/zlib.h"
  echo "#define LXW_VERSION \"$(version_of libxlsxwriter)\"" >"$p/include/xlsxwriter.h"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nVersion: %s\n' "$p" "$(version_of zlib)" >"$p/share/pkgconfig/zlib.pc"
  for pair in expat:expat libzip:libzip fmt:fmt cpp_httplib:cpp-httplib curl:libcurl \
    googletest:gtest icu:icu-uc qt:Qt6Core nlohmann_json:nlohmann_json; do
    name=${pair%%:*} pc=${pair#*:}
    printf 'prefix=%s\nVersion: %s\n' "$p" "$(version_of "$name")" >"$p/lib/pkgconfig/$pc.pc"
  done
  for name in $(awk '!/^#/ && NF { print $1 }' "$manifest"); do
    if [[ $form == legacy ]]; then echo "1m 23s" >"$cache/stamps/$name"; else
      printf '%s\nbuilt in 0m 01s\n' "$(pinned "$name")" >"$cache/stamps/$name"
    fi
  done
  touch "$cache/stamps/all"
}

run() { MIRELUND_WINDOWS_CACHE=$1 "$windows" "${@:2}" >"$tmp/out" 2>&1; }

# A whole round trip, from a cache with legacy stamps: saved, loaded into an
# empty cache elsewhere, its prefix relocated, its stamps naming the pins.
make_cache "$tmp/a" legacy
run "$tmp/a" --check-deps || fail "a cache with legacy stamps and the pinned versions is not ready: $(cat "$tmp/out")"
run "$tmp/a" --save-deps "$tmp/deps.tar.xz" || fail "--save-deps failed: $(cat "$tmp/out")"
run "$tmp/b" --check-deps && fail "an empty cache counts as ready"
run "$tmp/b" --load-deps "$tmp/deps.tar.xz" || fail "--load-deps failed: $(cat "$tmp/out")"
run "$tmp/b" --check-deps || fail "a loaded cache is not ready: $(cat "$tmp/out")"
grep -qx "prefix=$tmp/b/prefix" "$tmp/b/prefix/lib/pkgconfig/Qt6Core.pc" ||
  fail "the loaded prefix still names the old one: $(head -1 "$tmp/b/prefix/lib/pkgconfig/Qt6Core.pc")"
grep -rq "$tmp/a/" "$tmp/b/prefix" && fail "a file of the loaded prefix names the old one"
[[ $(head -1 "$tmp/b/stamps/qt") == "$(pinned qt)" ]] || fail "the loaded stamp names '$(head -1 "$tmp/b/stamps/qt")'"
[[ -z $(find "$tmp/b" -maxdepth 1 -name '.load.*') ]] || fail "--load-deps left its unpacking folder"
# A second load into the filled cache: nothing to do.
run "$tmp/b" --load-deps "$tmp/deps.tar.xz" || fail "a second load into a ready cache failed: $(cat "$tmp/out")"

# Caches that are not ready, and archives that --load-deps refuses: each
# case changes one thing in a fresh cache, and the message names what.
cases=(
  "qt at another version|sed -i 's/^Version: .*/Version: 6.4.1/' \$c/prefix/lib/pkgconfig/Qt6Core.pc|qt"
  "a stamp naming another version|printf 'curl 7.88.1-10+deb12u5\n' >\$c/stamps/curl|curl"
  "a dependency missing from the prefix|rm \$c/prefix/include/zlib.h|zlib"
  "a stamp missing|rm \$c/stamps/icu|icu"
  "a cache cut short (no stamps/all)|rm \$c/stamps/all|stamps/all"
)
i=0
for entry in "${cases[@]}"; do
  IFS='|' read -r what change named <<<"$entry"
  i=$((i + 1))
  c=$tmp/case$i
  make_cache "$c" pinned
  eval "$change"
  if run "$c" --check-deps; then fail "$what: --check-deps says ready"; fi
  if run "$c" --save-deps "$tmp/case$i.tar.xz"; then fail "$what: --save-deps wrote an archive"; fi
  tar -C "$c" -cJf "$tmp/case$i.tar.xz" prefix stamps
  if run "$tmp/empty$i" --load-deps "$tmp/case$i.tar.xz"; then
    fail "$what: --load-deps took the archive"
  else
    grep -q "$named" "$tmp/out" || fail "$what: the message does not name $named: $(cat "$tmp/out")"
  fi
  [[ -e $tmp/empty$i/prefix || -e $tmp/empty$i/stamps ]] && fail "$what: a refused archive left files in the cache"
done

# A cache that is not empty is never overwritten.
mkdir -p "$tmp/partial/prefix"
if run "$tmp/partial" --load-deps "$tmp/deps.tar.xz"; then fail "--load-deps filled a cache that was not empty"; fi
grep -q "not empty" "$tmp/out" || fail "the refusal does not say the cache is not empty: $(cat "$tmp/out")"
[[ -e $tmp/partial/stamps ]] && fail "--load-deps wrote stamps into a cache that was not empty"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "All checks of the Windows dependencies' archive passed."
