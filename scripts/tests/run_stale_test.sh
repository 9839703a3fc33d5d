#!/usr/bin/env bash
# While scripts/run builds, the last run's log and ready file are already gone, so a walk that waits
# for "changed to Processing" or reads the admin port never takes the last run's for this one's; once
# the agent is in Processing, the run says so on the terminal.
# The build is a stand-in that holds until the test lets it go. Runs a copy of the script over a
# scratch tree whose build/ links the built programs, so the checkout's sandbox is left alone.
# Usage: run_stale_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                          <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
mkfifo "$work/hold"
printf '#!/bin/sh\n' >"$work/scripts/deps"
printf '#!/bin/sh\ntouch "%s/building"\ncat "%s/hold" >/dev/null\n' "$work" "$work" >"$work/scripts/build"
chmod +x "$work/scripts/deps" "$work/scripts/build"
mkdir -p "$sandbox/cloud"
echo 'Service state changed to Processing' >"$log"
echo '{"admin_port": 1}' >"$sandbox/cloud/ready.json"

ZELKO_RUN_NO_BUILD=0 setsid "$run" --quick >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
until_ok test -e "$work/building" || fail "the run never began its build: $(cat "$work/run.out")"
[ ! -e "$log" ] || fail "while the run builds, the last run's log is still there"
[ ! -e "$sandbox/cloud/ready.json" ] || fail "while the run builds, the last run's ready file is still there"
echo >"$work/hold"
until_ok grep -q 'changed to Processing' "$log" || fail "the run never reached Processing: $(cat "$work/run.out")"
# And the run says so on the terminal, with where the log is.
until_ok grep -qxF "scripts/run: the agent is in Processing (its log: $log)" "$work/run.out" ||
    fail "the run did not say its agent is in Processing: $(cat "$work/run.out")"
until_ok ended_or_stopped || fail "control 1 did not reach the run"
until_ok bash -c "! kill -0 $run_pid" || fail "the run did not end on control 1"
wait "$run_pid" 2>/dev/null || true
run_pid=""

[ "$failed" = 0 ] && echo "ok: a run's build leaves no log or ready file of the last run"
exit "$failed"
