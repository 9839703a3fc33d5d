#!/usr/bin/env bash
# A scripts/run says when its agent stops answering: the agent in Processing is held (SIGSTOP), and
# the run says within a few seconds past 10 that it has not answered and may hang; let go (SIGCONT),
# it answers again, and the run says that too. Runs a copy of the script over a scratch tree whose
# build/ links the built programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_silent_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                           <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
said() { grep -qF -- "$1" "$out"; }

start_run
until_ok said "scripts/run: the agent is in Processing (its log: $log)" ||
    fail "the run never said its agent is in Processing: $(cat "$out")"
agent=$(cat "$sandbox/zelko-plenar-agent-service.pid")
kill -STOP "$agent"
held=$SECONDS
until_ok said "scripts/run: the agent has not answered for 1" ||
    fail "the run never said its held agent does not answer: $(cat "$out")"
[ $((SECONDS - held)) -ge 9 ] || fail "the run said its agent hangs after $((SECONDS - held)) s"
said "it may hang (its log: $log)" || fail "the line does not name the log: $(cat "$out")"
kill -CONT "$agent"
until_ok said "scripts/run: the agent answers again (its log: $log)" ||
    fail "the run never said its agent answers again: $(cat "$out")"
until_ok ended_or_stopped || fail "control 1 did not reach the run"
end_run
[ "$(grep -c 'has not answered' "$out")" = 1 ] || fail "the hang was said more than once: $(cat "$out")"

[ "$failed" = 0 ] && echo "ok: the run says when its agent stops answering and when it answers again"
exit "$failed"
