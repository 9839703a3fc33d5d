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
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$1" "$2" "$3" - "$5" "$6"
pipe="$work/build/plugins/feature_source/zelko-plenar-feature-source.so"
mkfifo "$pipe"
plugin="$work/build/sandbox/zelko-plenar-feature-source.so"


setsid "$work/scripts/run" --quick >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
# Read and write: the open does not wait for the run, and the copy sees the end only once this
# descriptor closes.
exec 7<>"$pipe"
size=$(stat -L -c %s "$4")
half=$((size / 2))
# The run strips and lays in the programs first: a sanitizer's build under a loaded machine takes a while.
timeout 60 head -c "$half" "$4" >&7 || fail "the run never read the first half: $(cat "$work/run.out")"
# The copy under way: a file of the plug-in's name, or one beside it, is in the sandbox.
until_ok compgen -G "$plugin*" || fail "the run never began the copy: $(cat "$work/run.out")"
[ ! -e "$plugin" ] || fail "half the plug-in lies under its own name in the sandbox"
timeout 15 tail -c "+$((half + 1))" "$4" >&7 || fail "the run never read the second half"
exec 7>&-
until_ok test -e "$plugin" || fail "the plug-in was never laid in: $(cat "$work/run.out")"
cmp -s "$plugin" "$4" || fail "the plug-in in the sandbox is not the built one"

[ "$failed" = 0 ] && echo "ok: scripts/run lays the plug-in in whole"
exit "$failed"
