# shellcheck shell=bash
# What the package tests share, sourced by tests/deb/run.sh and boot.sh:
# check DESCRIPTION COMMAND... counts the command's success or failure in
# passed and failed, and names each failure on stderr.
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
