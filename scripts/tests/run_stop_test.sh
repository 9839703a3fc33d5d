#!/usr/bin/env bash
# How a scripts/run ends, from a tree whose path holds a space and regular-expression characters:
# the run says where its agent waits and where the log is; the README's line for the agent's process
# id finds the agent; a control's number is decimal; a control the agent refused asks for no stop, so
# the agent killed (-9) after it ends the run failing with a line that names the signal and no cause
# (not the last error of the log). A stop asked by anyone ends the run with status 0 and a line that says who asked, also where
# the agent's log level (E) hides the agent's own word of the stop: scripts/run control 1, the
# README's stop straight through the sandbox's control program, a Ctrl-C to a run started in the
# background (which ignores it, unlike the agent), a TERM to the agent itself. Runs a copy of the
# script over a scratch tree whose build/ links the built programs, so the checkout's sandbox is
# left alone and nothing is built.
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
# A control whose event type is not a number: refused by the run itself, nothing sent, no stop asked.
refused_status=0
refused=$("$run" control 1 now 2>&1) || refused_status=$?
[ "$refused_status" = 2 ] && [[ "$refused" == "scripts/run: the event type 'now' is not a number: "* ]] ||
    fail "control 1 now answered '$refused' with status $refused_status"
# A control's number is decimal: a leading zero makes no octal.
delivered=$("$run" control 0211 2>&1) || true
[ "$delivered" = "control 211 delivered" ] || fail "control 0211 answered '$delivered'"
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

# The log level E: stops asked for, though the agent logs nothing of them.
printf '{"type": "zelko-plenar-agent json config", "log_severity": "E", "cloud": {"stack": "dev", "impersonate": true}}\n' \
    >"$sandbox/Configuration Files/zelko-plenar-agent-config.json"
# The README's stop straight through the sandbox's control program, run from the tree's top as written.
straight=$(grep -o '`ZELKO_SYSTEM_ROOT=[^`]*zelko-plenar-agent-control 1`' "$top/README.md" | head -n 1 | tr -d '`')
[ -n "$straight" ] || fail "the README gives no stop straight through the sandbox's control program"
# A run in the background ignores INT, as the shell that started it does: a Ctrl-C reaches its agent only.
while IFS='|' read -r name stop asked; do
    start_run
    until_ok "$run" send status || fail "$name: the agent never answered: $(cat "$out")"
    eval "$stop" >/dev/null 2>&1 || fail "$name: '$stop' did not reach the agent"
    end_run
    [ "$run_status" = 0 ] || fail "$name: the run ended with status $run_status: $(cat "$out")"
    said "scripts/run: the agent stopped as asked: $asked" || fail "$name: no line said who asked: $(cat "$out")"
    ! said "the agent stopped by itself" || fail "$name: the stop was taken for one by itself: $(cat "$out")"
done <<END
scripts/run control 1|"\$run" control 1|control 1 from process
the control program straight|(cd "\$tree" && eval "\$straight")|control 1 from process
Ctrl-C to a background run|kill -INT -- "-\$run_pid"|signal INT from process $$ (
TERM to the agent|kill -TERM "\$(cat "\$sandbox/zelko-plenar-agent-service.pid")"|signal TERM from process $$ (
END

# Ctrl-C pressed four times, 50 ms apart, at a run in the foreground of a terminal: each press
# reaches the run and every program it has started; however many, the stop was asked for.
out=$(mktemp -p "$outs" run-XXXXXX.out)
mkfifo "$work/keys"
# exec: where SHELL is unset, script's /bin/sh would stay the run's parent and die of the first press.
setsid env --default-signal=INT script -qefc "$(printf 'exec %q --quick' "$run")" /dev/null <"$work/keys" >"$out" 2>&1 &
run_pid=$!
exec 8>"$work/keys"
until_ok "$run" send status || fail "Ctrl-C on a terminal: the agent never answered: $(cat "$out")"
# A press after the run has ended finds no terminal: nothing to do.
(
    trap '' PIPE
    for _ in 1 2 3 4; do
        printf '\003' >&8 2>/dev/null || break
        sleep 0.05
    done
)
end_run
exec 8>&-
[ "$run_status" = 0 ] || fail "Ctrl-C pressed four times: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the agent stopped as asked: signal INT" ||
    fail "Ctrl-C pressed four times: no line said who asked: $(cat "$out")"

[ "$failed" = 0 ] && echo "ok: a run tells a stop asked for from one by itself and names why"
exit "$failed"
