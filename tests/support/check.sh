# Sourced by the test scripts that check a list of claims: `check WHAT
# COMMAND...` prints whether the command succeeded and notes a failure in
# $failed, which the script exits with; $scratch is a folder of the script's
# own, removed at its end.
failed=0
check() { # check WHAT COMMAND...: the command succeeds
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
