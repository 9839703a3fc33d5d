#!/usr/bin/env bash
# The sandbox on a small file system of its own: a tmpfs of 48 MB beside its programs, mounted in a
# mount namespace of this test's (as root, or as the root of a user namespace), so it goes with it.
# Read-only, the run names the sandbox as one it cannot write, with what to do, and starts nothing.
# Filled up while the agent is in Processing, a stop asked for (scripts/run control 1) is said as
# asked, with status 0: the agent's record of it goes into room taken at its start. Skipped (77)
# where no mount namespace may be made. Runs a copy of scripts/run over a scratch tree whose build/
# links the built programs.
# Usage: run_full_disk_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                              <collector test plug-in .so>
set -euo pipefail
if [ -z "${ZELKO_FULL_DISK_NAMESPACE:-}" ]; then
    export ZELKO_FULL_DISK_NAMESPACE=1
    namespace=(unshare --mount --propagation private)
    [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
    if ! "${namespace[@]}" true 2>/dev/null; then
        echo "skipped: no mount namespace may be made here (${namespace[*]})"
        exit 77
    fi
    exec "${namespace[@]}" "$0" "$@"
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work
scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
mkdir -p "$sandbox"
# Room for the programs the run lays there as well (a sanitizer's agent is hundreds of MB stripped,
# and laying it takes twice that a moment): the agent stripped, twice, and the others whole.
strip --strip-unneeded -o "$work/agent-stripped" "$1"
room=$((48 * 1048576 + 2 * $(stat -c %s "$work/agent-stripped")))
for program in "$2" "$3" "$4" "$6"; do room=$((room + $(stat -L -c %s "$program"))); done
rm -f "$work/agent-stripped"
if ! mount -t tmpfs -o "size=$room" zelko-sandbox "$sandbox"; then
    echo "skipped: no tmpfs may be mounted here"
    exit 77
fi
cleanup() {
    if [ -n "$run_pid" ]; then
        kill -KILL -- "-$run_pid" 2>/dev/null || true
        wait "$run_pid" 2>/dev/null || true
    fi
    umount -l "$sandbox" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
said() { grep -qF -- "$1" "$out"; }

# Read-only: named, with what to do; nothing started.
mount -o remount,ro "$sandbox"
run_alone
[ "$run_status" = 1 ] || fail "the read-only sandbox: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the sandbox $sandbox cannot be written: $sandbox: Read-only file system;" ||
    fail "the read-only sandbox: no line named it: $(cat "$out")"
said "on a read-only file system: mount that read-write" || fail "the read-only sandbox: no line said what to do: $(cat "$out")"
[ "$(wc -l <"$out")" = 1 ] || fail "the read-only sandbox: more than its line: $(cat "$out")"
none_left || fail "the read-only sandbox: left running: $(sandbox_processes)"
mount -o remount,rw "$sandbox"

# Full: the agent in Processing, the file system filled to its last byte, then the stop.
start_run
until_ok grep -q 'changed to Processing' "$log" || fail "the agent never reached Processing: $(cat "$out")"
dd if=/dev/zero of="$sandbox/filler" bs=1M 2>/dev/null || true
dd if=/dev/zero of="$sandbox/filler-tail" bs=512 2>/dev/null || true
if printf x >"$sandbox/probe" 2>/dev/null; then fail "the sandbox's file system did not fill: $(df -h "$sandbox")"; fi
asked_at=$SECONDS
"$run" control 1 >/dev/null || fail "control 1 did not reach the agent on a full disk: $(cat "$out")"
end_run
echo "the stop on a full disk took $((SECONDS - asked_at)) s"
[ "$run_status" = 0 ] || fail "the stop on a full disk: the run ended with status $run_status: $(cat "$out")"
said "scripts/run: the agent stopped as asked: control 1 from process" ||
    fail "the stop on a full disk: no line said who asked: $(cat "$out")"
until_ok none_left || fail "the stop on a full disk left running: $(sandbox_processes)"

[ "$failed" = 0 ] && echo "ok: a sandbox read-only or full is named, and a stop asked on a full disk is said as asked"
exit "$failed"
