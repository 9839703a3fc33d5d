#!/usr/bin/env bash
# The copy of the quick retry policies that a run laid is the run's own whichever checkout laid it
# (an older template, named by its marker and its bytes, or one this tree's runs laid): --quick lays
# today's over it and a run without --quick removes it, without a note. A real edit of such a copy is
# kept with the note, and a copy that is not JSON, or empty, is named as not JSON.
# Runs a copy of the script over a scratch tree whose build/ links the built programs, so the
# checkout's sandbox is left alone and nothing is built.
# Usage: run_retries_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                            <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
retries="$config/zelko-retries-config.json"
template="$work/scripts/quick-retries-config.json"
older="$top/scripts/tests/older-quick-retries-config.json"
started='Instantiating VirtualDeviceInfo'
noted() { grep -F "Note: $retries, edited, is kept:" "$out" | grep -qF -- "$1"; }
mkdir -p "$config"

# A used tree: the copy an older checkout's --quick run laid, under a checkout whose template has
# changed again since (the run lays and keeps what its template holds then).
cp "$older" "$retries"
cp "$template" "$work/today"
sed 's/"count": 100, "units": "milli"/"count": 200, "units": "milli"/' "$work/today" >"$template"
run_once "$started"
[ -z "$(notes)" ] || fail "--quick over an older run's copy printed notes: $(notes)"
cmp -s "$retries" "$template" || fail "--quick did not lay its template over an older run's copy"

# The checkout moves on: what the last run laid is still the run's own.
cp "$work/today" "$template"
run_args="" run_once "$started"
[ -z "$(notes)" ] || fail "a run without --quick over the copy an earlier run laid printed notes: $(notes)"
[ ! -e "$retries" ] || fail "a run without --quick kept the copy an earlier run laid"

cp "$older" "$retries"
run_args="" run_once "$started"
[ -z "$(notes)" ] || fail "a run without --quick over an older run's copy printed notes: $(notes)"
[ ! -e "$retries" ] || fail "a run without --quick kept an older run's copy"

# A real edit of an older run's copy, marker and all: kept, with the note.
sed 's/"count": 10, "units": "milli"/"count": 20, "units": "milli"/' "$older" >"$retries"
cp "$retries" "$work/edited"
run_once "$started"
cmp -s "$retries" "$work/edited" || fail "--quick rewrote an edited copy of an older run's"
noted "the retry policies of --quick do not hold" || fail "no note named the edited copy: $(notes)"

# Not JSON, or empty: the note says so.
while IFS='|' read -r name content args; do
    printf '%b' "$content" >"$retries"
    run_args=$args run_once "$started"
    noted "it is not JSON, so the agent cannot read it" || fail "$name retry document: no note says it is not JSON: $(notes)"
    [ -e "$retries" ] || fail "$name retry document: removed"
done <<END
not JSON|states: quick\\n|--quick
empty|||
END

[ "$failed" = 0 ] && echo "ok: the retry policies' copy a run laid is the run's own"
exit "$failed"
