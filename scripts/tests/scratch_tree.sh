# Sourced by the scripts/run tests: a scratch tree whose build/ links the built programs, so a copy
# of scripts/run lays out its sandbox there, builds nothing and leaves the checkout's sandbox alone.
# After `scratch_tree <dir> <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
# <collector test plug-in .so>`, $run is the copy of the script, $log the sandbox agent's log and
# $config its configuration folder. A feature-source plug-in given as "-" is left for the caller to lay.

scratch_tree() {
    local dir=$1 top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    mkdir -p "$dir/scripts" "$dir/build/service" "$dir/build/outside/plugin_manager" \
        "$dir/build/plugins/feature_source" "$dir/build/cloud" "$dir/build/telemetry"
    cp "$top/scripts/run" "$top/scripts/quick-retries-config.json" "$dir/scripts/"
    ln -s "$2" "$dir/build/service/zelko-plenar-agent-service"
    ln -s "$3" "$dir/build/service/zelko-plenar-agent-control"
    ln -s "$4" "$dir/build/outside/plugin_manager/zelko-plugin-executor"
    if [ "$5" != - ]; then ln -s "$5" "$dir/build/plugins/feature_source/zelko-plenar-feature-source.so"; fi
    ln -s "$6" "$dir/build/cloud/zelko-local-cloud"
    ln -s "$7" "$dir/build/telemetry/zelko-collector-test-plugin.so"
    run="$dir/scripts/run"
    log="$dir/build/sandbox/zelko-plenar-agent-service.log"
    config="$dir/build/sandbox/Configuration Files"
    outs="$dir"
    export ZELKO_RUN_NO_BUILD=1
}

# $work, a scratch folder that goes at exit with the run left in $run_pid (a session of its own:
# its whole group goes, whatever it started).
scratch_work() {
    work=$(mktemp -d)
    run_pid=""
    trap scratch_cleanup EXIT
}
scratch_cleanup() {
    if [ -n "$run_pid" ]; then
        kill -KILL -- "-$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

run_as=()
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# The notes the last run printed.
notes() { grep '^Note:' "$out" || true; }

# Until the command succeeds, at most $until_seconds (60 s, what a loaded machine meets) times
# $wait_factor (a sanitizer's build sets ZELKO_RUN_TEST_WAIT_FACTOR: its agents run a few times
# slower, and its programs cost more at each try, so the tries are as much further apart): by the
# clock, as on a loaded machine each try may take a while itself.
until_seconds=60
wait_factor=${ZELKO_RUN_TEST_WAIT_FACTOR:-1}
pause_ms=$((50 * wait_factor))
until_ok() {
    local end=$((SECONDS + until_seconds * wait_factor))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep "$((pause_ms / 1000)).$(printf %03d $((pause_ms % 1000)))"
    done
}

# One run of $run with the given switches (VAR=value ...) and $run_args (--quick unless set), in a
# session of its own (through the command in the array $run_as, if any, such as one that changes
# the user), until its log holds the first argument (a pattern); then stopped. Its output
# is left in $out and its status in $run_status; $run_pid is the running run, for the caller's
# clean-up. An agent that stops by itself needs no control. The run's clock starts once its build
# is done (the run says where it runs the agent from): a rebuild takes what it takes, within the
# test's own time limit.
run_once() {
    local until=$1
    shift
    start_run "$@"
    built || fail "the run $(switches "$@") never got past its build: $(cat "$out")"
    until_ok grep -q "$until" "$log" || fail "the run $(switches "$@") never logged '$until': $(cat "$out")"
    until_ok ended_or_stopped || fail "control 1 did not reach the run $(switches "$@")"
    end_run "$@"
}
# "with <switches>", or "without switches", for the failure lines.
switches() { if [ $# -gt 0 ]; then echo "with $*"; else echo "without switches"; fi; }
# Until the run has built and laid out its programs, or has ended: within $build_seconds, by default
# $until_seconds for a run that builds nothing, else the test's own time limit.
built() {
    local bound=$until_seconds
    [ "${ZELKO_RUN_NO_BUILD:-0}" = 1 ] || bound=3600
    until_seconds=${build_seconds:-$bound} until_ok \
        bash -c 'grep -q "^Running the agent from " "$1" || ! kill -0 "$2"' _ "$out" "$run_pid"
}
# The same for a run whose agent stops by itself: nothing is sent to it.
run_alone() {
    start_run "$@"
    end_run "$@"
}
start_run() {
    out=$(mktemp -p "$outs" run-XXXXXX.out)
    rm -f "$log"  # the earlier run's, until this run lays out its sandbox
    # shellcheck disable=SC2086  # run_args is words
    env "$@" setsid "${run_as[@]}" "$run" ${run_args---quick} >"$out" 2>&1 </dev/null &
    run_pid=$!
}
end_run() {
    # The run lays out its sandbox first: a sanitizer's build under a loaded machine takes a while.
    until_ok bash -c "! kill -0 $run_pid" || until_ok bash -c "! kill -0 $run_pid" ||
        fail "the run $(switches "$@") did not end: $(cat "$out")"
    run_status=0
    wait "$run_pid" 2>/dev/null || run_status=$?
    run_pid=""
}
ended_or_stopped() { ! kill -0 "$run_pid" 2>/dev/null || "$run" control 1; }

# The processes of the scratch tree's sandbox still there, with their command lines: those whose
# program or folder is in it (the run, the agent and its plug-in executors), or whose command line
# names its cloud's data (the local cloud and its broker).
sandbox_processes() {
    local sandbox="$outs/build/sandbox" pattern pid
    # A pattern that does not match the command line of the grep that looks for it.
    pattern="$(sed 's/[][\.*^$]/\\&/g' <<<"$sandbox")/[c]loud/data"
    {
        find /proc -mindepth 2 -maxdepth 2 \( -name exe -o -name cwd \) -lname "$sandbox/*" 2>/dev/null | cut -d/ -f3
        grep -la -- "$pattern" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3
    } | sort -un | while read -r pid; do
        [ "$pid" != $$ ] && [ -e "/proc/$pid" ] || continue
        echo "$pid $(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline | cut -c1-200)"
    done
}
none_left() { [ -z "$(sandbox_processes)" ]; }
