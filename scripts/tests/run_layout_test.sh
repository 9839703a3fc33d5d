#!/usr/bin/env bash
# scripts/run lays the feature-source plug-in into the sandbox whole: while its bytes are still
# coming, no file of the plug-in's own name is there, so a `scripts/run query` meanwhile finds none
# rather than loading half a library. The built plug-in is a pipe here, fed half, then held, then
# the rest. Runs a copy of the script over a scratch tree whose build/ links the built programs, so
# the checkout's sandbox is left alone and nothing is built.
# Usage: run_layout_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                           <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
run_pid=""
cleanup() {
    # The run is a session of its own: its whole group goes, whatever it started.
    if [ -n "$run_pid" ]; then
        kill -KILL -- "-$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/scripts" "$work/build/service" "$work/build/outside/plugin_manager" \
    "$work/build/plugins/feature_source" "$work/build/cloud" "$work/build/telemetry"
cp "$top/scripts/run" "$top/scripts/quick-retries-config.json" "$work/scripts/"
ln -s "$1" "$work/build/service/zelko-plenar-agent-service"
ln -s "$2" "$work/build/service/zelko-plenar-agent-control"
ln -s "$3" "$work/build/outside/plugin_manager/zelko-plugin-executor"
pipe="$work/build/plugins/feature_source/zelko-plenar-feature-source.so"
mkfifo "$pipe"
ln -s "$5" "$work/build/cloud/zelko-local-cloud"
ln -s "$6" "$work/build/telemetry/zelko-collector-test-plugin.so"
plugin="$work/build/sandbox/zelko-plenar-feature-source.so"
export ZELKO_RUN_NO_BUILD=1

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# Until the command succeeds, at most 15 s.
until_ok() {
    for _ in $(seq 300); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

setsid "$work/scripts/run" --quick >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
# Read and write: the open does not wait for the run, and the copy sees the end only once this
# descriptor closes.
exec 7<>"$pipe"
size=$(stat -L -c %s "$4")
half=$((size / 2))
timeout 15 head -c "$half" "$4" >&7 || fail "the run never read the first half: $(cat "$work/run.out")"
# The copy under way: a file of the plug-in's name, or one beside it, is in the sandbox.
until_ok compgen -G "$plugin*" || fail "the run never began the copy: $(cat "$work/run.out")"
[ ! -e "$plugin" ] || fail "half the plug-in lies under its own name in the sandbox"
timeout 15 tail -c "+$((half + 1))" "$4" >&7 || fail "the run never read the second half"
exec 7>&-
until_ok test -e "$plugin" || fail "the plug-in was never laid in: $(cat "$work/run.out")"
cmp -s "$plugin" "$4" || fail "the plug-in in the sandbox is not the built one"

[ "$failed" = 0 ] && echo "ok: scripts/run lays the plug-in in whole"
exit "$failed"
