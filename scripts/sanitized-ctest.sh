#!/usr/bin/env bash
# Runs CTest in a sanitizer build. Every report, from a test program or from a server that a
# test started, goes to a file of its own and fails the run, even when the test that met it
# did not notice (a server killed at the end of a test prints nothing more).
# Usage: scripts/sanitized-ctest.sh BUILD_DIR [ctest arguments...]
set -uo pipefail
build=$(cd "$1" && pwd)
shift
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# A report stops the program at once, so the test that met it fails.
common="halt_on_error=1:abort_on_error=1:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="$common"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
(cd "$build" && ctest --output-on-failure "$@")
rc=$?
if compgen -G "$reports/report*" >/dev/null; then
  echo "sanitizer reports in $reports:"
  cat "$reports"/report*
  rc=1
fi
exit $rc
