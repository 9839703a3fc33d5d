#!/usr/bin/env bash
# One scripts/run at a time on a tree: a second run ends at once naming the first and touching
# nothing (its files and its control stay), a run after a kill -9 of the first starts, and a
# mistyped flag starts nothing. Runs a copy of the script over a scratch tree whose build/ links
# the built programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_lock_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                         <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
work=$(mktemp -d)
cleanup() {
    # Each run is a session of its own: its whole group goes, whatever it started. Only the runs not
    # yet waited for: the id of one reaped may be another test's process group by now.
    local pid
    for pid in $(jobs -p); do kill -KILL -- "-$pid" 2>/dev/null || true; done
    for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"


# Starts a run in a session of its own; its process id in $started.
start_run() {
    setsid "$run" --quick >"$1" 2>&1 </dev/null &
    started=$!
}
agent_answers() { "$run" send status; }
# The runs lay out their sandboxes and start a cloud and an agent: on a loaded machine, a while.
until_seconds=90

# A mistyped flag: the usage, a non-zero status, nothing started or laid out.
status=0
"$run" --quik >"$work/mistyped.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "scripts/run --quik ended with status 0"
grep -q "unknown argument '--quik'" "$work/mistyped.out" || fail "no word on the mistyped flag"
grep -qF "usage: scripts/run [--quick]" "$work/mistyped.out" || fail "the mistyped flag gave no usage"
[ ! -e "$sandbox" ] || fail "scripts/run --quik laid out a sandbox"

# The first run, and its agent answering.
start_run "$work/first.out"
first=$started
until_ok agent_answers || fail "the first run's agent never answered: $(cat "$work/first.out")"
touch "$sandbox/first-run-file"
ready_before=$(cat "$sandbox/cloud/ready.json")

# A second run on the same tree: refused, naming the first, touching nothing. It never waits for the
# lock, so it ends by itself while the first runs on (however loaded the machine, well within a minute).
status=0
timeout 60 "$run" --quick >"$work/second.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the second run ended with status 0"
[ "$status" -ne 124 ] || fail "the second run did not end by itself"
grep -qF "in use by process $first (bash $run --quick);" "$work/second.out" ||
    fail "the second run did not name $first and its command: $(cat "$work/second.out")"
[ -e "$sandbox/first-run-file" ] || fail "the second run removed the first run's files"
[ -s "$sandbox/zelko-plenar-agent-service.log" ] || fail "the second run removed the first run's log"
[ "$(cat "$sandbox/cloud/ready.json")" = "$ready_before" ] || fail "the second run started another cloud"
agent_answers >/dev/null 2>&1 || fail "the first run's agent lost its control after the second run"
kill -0 "$first" 2>/dev/null || fail "the first run ended"

# The first run killed outright: what it started ends with it, and the next run starts.
kill -KILL "$first"
wait "$first" 2>/dev/null || true
until_ok none_left || fail "the killed run's agent, cloud or broker kept running: $(sandbox_processes)"
start_run "$work/third.out"
third=$started
until_ok agent_answers || fail "the run after a killed one never answered: $(cat "$work/third.out")"
[ ! -e "$sandbox/first-run-file" ] || fail "the run after a killed one did not lay out a fresh sandbox"
"$run" control 1 >/dev/null 2>&1 || fail "control 1 did not reach the third run's agent"
until_ok bash -c "! kill -0 $third" || fail "the third run did not end on control 1"

[ "$failed" = 0 ] && echo "ok: one scripts/run at a time"
exit "$failed"
