# What the checks on a booted system share (device/boot/e2e.sh under the
# boot test, device/systemd-test/checks under systemd), sourced after MARK
# is set: each check prints one marker line on the console, "$MARK PASS
# <name>" or "$MARK FAIL <name>: <why>", and the host expects every name of
# its markers file.

# fail WHY: ends the check, which runs in a subshell of its own (check).
fail() {
  echo "$*"
  exit 1
}
# want WHAT GOT EXPECTED
want() { [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"; }
# Whether the process has ended; a zombie has (its parent reaps it later).
ended() { ! readlink "/proc/$1/exe" >/dev/null 2>&1; }

# check NAME COMMAND...: runs the command and prints its marker.
check() {
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "$MARK PASS $name"
  else
    echo "$MARK FAIL $name: $(echo "$out" | tail -n 3 | tr '\n' ' ')"
  fi
}
