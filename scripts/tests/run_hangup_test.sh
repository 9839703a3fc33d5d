#!/usr/bin/env bash
# However a run under a terminal ends, no process of its sandbox is left, the local cloud's broker
# included. The hang-up of a closed terminal (a HUP to the run's process group, as the shell passes
# it on) is a stop asked for: the agent stops cleanly, with its stop record, and the run says so and
# ends with the agent's status. A run killed outright (-9) takes the agent, the cloud and its broker
# with it; a cloud killed outright takes its broker. A run whose control channel is gone still ends
# as asked on a Ctrl-C or a TERM. Runs a copy of scripts/run over a scratch tree whose build/ links
# the built programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_hangup_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                           <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
stopped_by="$sandbox/root/Services/zelko-plenar-agent-service.stopped-by"
channel="$sandbox/root/Services/zelko-plenar-agent-service.control"
said() { grep -qF -- "$1" "$out"; }
agent() { cat "$sandbox/zelko-plenar-agent-service.pid"; }
# The agent's record of a stop it took on a TERM, as "<its pid> signal TERM".
took_term() { [ "$(cut -d' ' -f1-3 "$stopped_by" 2>/dev/null)" = "$1 signal TERM" ]; }

# A run in the foreground of a terminal of its own (script(1)), its keys written to descriptor 8;
# $run_group is the run's process group, the terminal's foreground one.
start_terminal_run() {
    out=$(mktemp -p "$outs" run-XXXXXX.out)
    rm -f "$log" "$work/keys"
    mkfifo "$work/keys"
    # exec: where SHELL is unset, script's /bin/sh would stay the run's parent.
    setsid env --default-signal=INT script -qefc "$(printf 'exec %q --quick' "$run")" /dev/null \
        <"$work/keys" >"$out" 2>&1 &
    run_pid=$!
    exec 8>"$work/keys"
    until_ok "$run" send status || fail "$1: the agent never answered: $(cat "$out")"
    # The run writes its process id into the lock it holds; under script it leads its own group.
    run_group=$(cat "$work/build/sandbox.lock")
}
end_terminal_run() {
    end_run
    exec 8>&-
}

# The terminal closed: the shell's HUP to the run's group.
start_terminal_run "the hang-up"
agent=$(agent)
kill -HUP -- "-$run_group"
end_terminal_run
[ "$run_status" = 0 ] || fail "the hang-up: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the agent stopped as asked: signal HUP to scripts/run" ||
    fail "the hang-up: no line said who asked: $(cat "$out")"
took_term "$agent" || fail "the hang-up: the agent took no stop; its record: '$(cat "$stopped_by" 2>/dev/null)'"
grep -q 'Service has stopped' "$log" || fail "the hang-up: the agent's log ends mid-run: $(tail -n 3 "$log")"
until_ok none_left || fail "the hang-up left running: $(sandbox_processes)"

# The run killed outright: the agent takes the kernel's TERM as a stop, the cloud stops its broker.
start_terminal_run "the run killed"
agent=$(agent)
kill -KILL "$run_group"
end_terminal_run
until_ok none_left || fail "the run killed outright left running: $(sandbox_processes)"
took_term "$agent" || fail "the run killed: the agent took no stop; its record: '$(cat "$stopped_by" 2>/dev/null)'"

# The cloud killed outright: its broker ends with it. Then the control channel gone: Ctrl-C still
# stops the run as asked.
start_terminal_run "the cloud killed"
cloud=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$sandbox/cloud/ready.json")
brokers() { sandbox_processes | grep -F mosquitto.conf || true; }
no_broker() { [ -z "$(brokers)" ]; }
[ -n "$(brokers)" ] || fail "the cloud killed: no broker ran: $(sandbox_processes)"
kill -KILL "$cloud"
until_ok no_broker || fail "the broker outlived its cloud: $(brokers)"
rm -f "$channel"
printf '\003' >&8
end_terminal_run
[ "$run_status" = 0 ] || fail "Ctrl-C, the channel gone: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the agent stopped as asked: signal INT" || fail "Ctrl-C, the channel gone: no line said who asked: $(cat "$out")"
until_ok none_left || fail "Ctrl-C, the channel gone, left running: $(sandbox_processes)"

# The channel gone, a TERM to a run in the background.
start_run
until_ok "$run" send status || fail "TERM, the channel gone: the agent never answered: $(cat "$out")"
rm -f "$channel"
kill -TERM "$run_pid"
end_run
[ "$run_status" = 0 ] || fail "TERM, the channel gone: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the agent stopped as asked: signal TERM" || fail "TERM, the channel gone: no line said who asked: $(cat "$out")"
until_ok none_left || fail "TERM, the channel gone, left running: $(sandbox_processes)"

[ "$failed" = 0 ] && echo "ok: however a run ends, nothing of its sandbox is left"
exit "$failed"
