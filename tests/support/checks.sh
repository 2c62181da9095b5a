# SPDX-License-Identifier: MIT
# Shared by the shell checks: each claim is one line, "ok: ..." or "FAILED: ...", and
# `report` ends the script with the totals and its status. Sourced, not run.
failures=0
passes=0
check() {  # check "claim" command...
  claim=$1; shift
  if "$@"; then passes=$((passes + 1)); echo "ok: $claim"
  else failures=$((failures + 1)); echo "FAILED: $claim"; fi
}
quiet() {  # quiet command...: its output only if it fails (needs $scratch)
  "$@" >"$scratch/log" 2>&1 || { tail -30 "$scratch/log"; return 1; }
}
report() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
