#!/usr/bin/env bash
# The Windows programs' headers and resources, read with MinGW's objdump:
# mirelund.exe is a console program, mirelundw.exe a GUI one (no console
# window beside the wizard), both carry the icon under the name Qt looks for
# (IDI_ICON1), and every program is terminal-server-aware.
# Usage: programs_test.sh OBJDUMP MIRELUND_EXE MIRELUNDW_EXE OTHER_EXE...
set -euo pipefail
objdump=$1
console=$2
gui=$3
shift 3
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

headers() { "$objdump" -p "$1"; }
subsystem() { headers "$1" | sed -n 's/^Subsystem\s\+[0-9a-f]\+\s\+(\(.*\))$/\1/p'; }

[[ $(subsystem "$console") == "Windows CUI" ]] || fail "$(basename "$console") is a '$(subsystem "$console")' program, not a console one"
[[ $(subsystem "$gui") == "Windows GUI" ]] || fail "$(basename "$gui") is a '$(subsystem "$gui")' program, not a GUI one"
for program in "$console" "$gui" "$@"; do
  [[ $(headers "$program") == *TERMINAL_SERVICE_AWARE* ]] || fail "$(basename "$program") is not terminal-server-aware"
done
for program in "$console" "$gui"; do
  # The resource directory: under the group icons (type 14), IDI_ICON1.
  [[ $(headers "$program" | grep -A2 'Entry: ID: 0x00000e,') == *"]: IDI_ICON1,"* ]] ||
    fail "$(basename "$program") has no icon named IDI_ICON1"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "The programs' subsystems, terminal-server flags and icons are as Windows expects."
