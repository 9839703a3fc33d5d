#!/usr/bin/env bash
# How a scripts/run ends, from a tree whose path holds a space and regular-expression characters:
# the run says where its agent waits and where the log is; the README's line for the agent's process
# id finds the agent; a control the agent refused asks for no stop, so the agent killed (-9) after
# it ends the run failing with a line that names the signal and no cause (not the last error of the
# log); a stop sent through scripts/run ends it with status 0 also where the agent's log level (E)
# hides the agent's own word of the stop, and the README's stop straight through the sandbox's
# control program reaches the agent. Runs a copy of the script over a scratch tree whose build/
# links the built programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_stop_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                         <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

# The README's command for <pid> (run from the tree's top).
pid_command=$(grep -o '`<pid>`: `[^`]*`' "$top/README.md" | head -n 1 | sed 's/^`<pid>`: `//; s/`$//')
[ -n "$pid_command" ] || { echo "FAIL: the README gives no command for <pid>" >&2; exit 1; }

tree="$work/proj (copy)/c++"
scratch_tree "$tree" "$@"
sandbox="$tree/build/sandbox"
said() { grep -qF -- "$1" "$out"; }

# No consent given: the agent waits in UpdatingConsent, and the run says so.
start_run ZELKO_CONSENT=0
until_ok said "scripts/run: the agent waits in UpdatingConsent (its log: $log)" ||
    until_ok said "scripts/run: the agent waits in UpdatingConsent (its log: $log)" ||
    fail "the run never said where its agent waits: $(cat "$out")"
# A control the control program sends as a request the agent does not know: refused, no stop asked.
refused_status=0
refused=$("$run" control 1 now 2>&1) || refused_status=$?
[ "$refused_status" = 1 ] && [ "$refused" = "error 87 unknown request" ] ||
    fail "control 1 now answered '$refused' with status $refused_status"
found=$(cd "$tree" && eval "$pid_command" 2>&1 || true)
if [ "$(wc -w <<<"$found")" != 1 ] || [ "$(readlink "/proc/$found/exe")" != "$sandbox/zelko-plenar-agent-service" ]; then
    fail "'$pid_command' found '$found', not the agent"
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/exe" 2>/dev/null)" != "$sandbox/zelko-plenar-agent-service" ] || kill -KILL "${process#/proc/}"
    done
else
    kill -KILL "$found"
fi
end_run
[ "$run_status" != 0 ] || fail "the run whose agent was killed ended with status 0"
said "scripts/run: the agent was killed by signal 9 (KILL) (status 137), not asked to stop: no cause in the log; its log: $log" ||
    fail "no line named the signal that killed the agent: $(cat "$out")"

# The log level E: a control 1 through scripts/run is a stop asked for, though the agent logs nothing of it.
printf '{"type": "zelko-plenar-agent json config", "log_severity": "E", "cloud": {"stack": "dev", "impersonate": true}}\n' \
    >"$sandbox/Configuration Files/zelko-plenar-agent-config.json"
start_run
until_ok "$run" send status || fail "the agent never answered: $(cat "$out")"
"$run" control 1 >/dev/null || fail "control 1 did not reach the agent"
end_run
[ "$run_status" = 0 ] || fail "the run stopped by control 1 ended with status $run_status: $(cat "$out")"
! said "the agent stopped by itself" || fail "a stop asked for was taken for one by itself: $(cat "$out")"

# The README's stop straight through the sandbox's control program, run from the tree's top as
# written: it reaches the agent, which at the log level E the run takes for a stop by itself.
straight=$(grep -o '`ZELKO_SYSTEM_ROOT=[^`]*zelko-plenar-agent-control 1`' "$top/README.md" | head -n 1 | tr -d '`')
[ -n "$straight" ] || fail "the README gives no stop straight through the sandbox's control program"
start_run
until_ok "$run" send status || fail "the agent never answered: $(cat "$out")"
(cd "$tree" && eval "$straight") >/dev/null 2>&1 || fail "'$straight' from the tree's top did not reach the agent"
end_run
said "scripts/run: the agent stopped by itself (status 0): no cause in the log" ||
    fail "the stop straight through the control program at the log level E: $(cat "$out")"

[ "$failed" = 0 ] && echo "ok: a run tells a stop asked for from one by itself and names why"
exit "$failed"
