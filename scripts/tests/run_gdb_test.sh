#!/usr/bin/env bash
# The README's debugging command, taken from the README itself, attached to a running sandbox agent
# names the agent's own functions in its backtrace (the sandbox's copy is stripped); the README's line
# for the agent's process id finds the agent alone, also with a `tail -f` of its log running (whose
# command line starts with the program's). Skipped (77) where gdb is not installed or may not attach. Runs a copy of scripts/run over a scratch tree whose
# build/ links the built programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_gdb_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                        <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v gdb >/dev/null; then
    echo "skipped: gdb is not installed"
    exit 77
fi
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

# The first command in backquotes that starts gdb.
command=$(grep -o '`gdb [^`]*`' "$top/README.md" | head -n 1 | tr -d '`')
[ -n "$command" ] || { echo "FAIL: the README gives no gdb command" >&2; exit 1; }
[[ "$command" == *"<pid>"* ]] || { echo "FAIL: the README's gdb command takes no <pid>: $command" >&2; exit 1; }
# The README's line for <pid>.
pid_command=$(grep -o '`<pid>`: `[^`]*`' "$top/README.md" | head -n 1 | sed 's/^`<pid>`: `//; s/`$//')
[ -n "$pid_command" ] || { echo "FAIL: the README gives no line for <pid>" >&2; exit 1; }

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
setsid "$run" --quick >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
until_ok grep -q 'changed to Processing' "$sandbox/zelko-plenar-agent-service.log" ||
    fail "the agent never reached Processing: $(cat "$work/run.out")"
tail -f "$log" >/dev/null 2>&1 &
tail_pid=$!
# From the tree's top, as the README's relative paths are.
found=$(cd "$work" && eval "$pid_command" || true)
kill "$tail_pid"
wait "$tail_pid" 2>/dev/null || true
agent=""
if [ "$(wc -w <<<"$found")" != 1 ]; then
    fail "'$pid_command' found '$(tr '\n' ' ' <<<"$found")', not the agent alone (a tail -f of its log runs)"
elif [ "$(readlink "/proc/$found/exe")" != "$sandbox/zelko-plenar-agent-service" ]; then
    fail "'$pid_command' found process $found, $(readlink "/proc/$found/exe"), not the agent"
else
    agent=$found
fi

if [ -n "$agent" ]; then
    # Reading the program's debug information takes gdb minutes when eight such cases share two cores.
    backtrace=$(cd "$work" && eval "timeout 300 ${command//<pid>/$agent} -batch -ex 'thread apply all bt'" 2>&1 || true)
    if grep -q 'ptrace: Operation not permitted' <<<"$backtrace"; then
        echo "skipped: gdb may not attach to a process here"
        exit 77
    fi
    # A frame of the agent's own code, named with its source file.
    grep -Eq '^#[0-9]+ .*zelko::.* at [^ ]+\.(cpp|h):[0-9]+' <<<"$backtrace" ||
        fail "'$command' named no function of the agent: $(grep -E '^#[0-9]' <<<"$backtrace" | head -n 20)"
fi
until_ok "$run" control 1 || { fail "control 1 did not reach the run"; kill -TERM "$run_pid"; }
until_ok bash -c "! kill -0 $run_pid" || fail "the run did not end on control 1: $(cat "$work/run.out")"
wait "$run_pid" 2>/dev/null || true
run_pid=""

[ "$failed" = 0 ] && echo "ok: the README's gdb command names the agent's functions"
exit "$failed"
