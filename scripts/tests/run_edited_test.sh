#!/usr/bin/env bash
# A document scripts/run writes for a switch (the device's, the retry policies, the agent
# configuration), once edited, is kept as edited, and each run whose switch it holds back prints a
# note that names it and the switch; a damaged agent configuration is named as not JSON, and the run
# its agent then stops fails with a line that says why. A document as a run wrote it is written anew
# (the retry policies' copy: laid by --quick, removed without).
# Runs a copy of the script over a scratch tree whose build/ links the built programs, so the
# checkout's sandbox is left alone and nothing is built.
# Usage: run_edited_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                           <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
device="$config/device-info-config.json"
retries="$config/zelko-retries-config.json"
agent="$config/zelko-plenar-agent-config.json"
# The agent has chosen its device; the second comes early in any start, the first only under --quick.
chosen='changed to Attestating'
started='Instantiating VirtualDeviceInfo'
# The last run's note on the file that names the text.
noted() { grep -F "Note: $1, edited, is kept:" "$out" | grep -qF -- "$2"; }

run_once "$chosen"
[ -z "$(notes)" ] || fail "a fresh tree's run printed notes: $(notes)"
cmp -s "$retries" "$top/scripts/quick-retries-config.json" || fail "--quick did not lay its retry policies"

# The run's own device document with its firmware id alone edited: kept, and the note names the id.
sed -i 's/"SystemUuid": "[^"]*"/"SystemUuid": "4c4c4544-0000-0000-0000-00000000e005"/' "$device"
cp "$device" "$work/firmware-only"
run_once "$chosen" ZELKO_SUBSCRIPTION=1
cmp -s "$device" "$work/firmware-only" || fail "a device document edited in its firmware id was rewritten: $(cat "$device")"
noted "$device" 'presents the firmware id "4c4c4544-0000-0000-0000-00000000e005", so ZELKO_DEVICE_UUID' ||
    fail "no note named the edited firmware id: $(notes)"

# The device presents an edited firmware id and keeps the IoT feature ("ss").
edited_device='{"DeviceInfo": {"SystemUuid": "4c4c4544-0000-0000-0000-00000000c003", "ZelkoSpecificInfo": {"FeatureByte": {"RawBytes": "r6ss.1"}}}, "Model": "edited"}'
echo "$edited_device" >"$device"
run_once "$chosen" ZELKO_DEVICE_UUID=4c4c4544-0000-0000-0000-00000000d004 ZELKO_IOT=0
[ "$(cat "$device")" = "$edited_device" ] || fail "the edited device document was rewritten: $(cat "$device")"
noted "$device" "ZELKO_DEVICE_UUID" || fail "no note named the device document and ZELKO_DEVICE_UUID: $(notes)"
noted "$device" "ZELKO_IOT=0" || fail "no note named the device document and ZELKO_IOT=0: $(notes)"

# Switches the edited device document agrees with: no note on it. An edited copy of the retry
# policies is kept under --quick and without it, each time named.
sed 's/"written by scripts\/run --quick"/"edited"/' "$top/scripts/quick-retries-config.json" >"$retries"
cp "$retries" "$work/edited-retries"
run_once "$chosen" ZELKO_DEVICE_UUID=4c4c4544-0000-0000-0000-00000000c003 ZELKO_IOT=1
! grep -qF "$device" <<<"$(notes)" || fail "a note on a device document that the switches agree with: $(notes)"
cmp -s "$retries" "$work/edited-retries" || fail "--quick rewrote the edited retry policies"
noted "$retries" "--quick" || fail "no note named the retry policies --quick kept: $(notes)"
run_args="" run_once "$started"
cmp -s "$retries" "$work/edited-retries" || fail "a run without --quick removed the edited retry policies"
noted "$retries" "without --quick" || fail "no note named the retry policies a default run kept: $(notes)"

# Once removed, the files are scripts/run's own again.
rm -f "$device" "$retries"
run_once "$chosen"
[ -z "$(notes)" ] || fail "a run over its own documents printed notes: $(notes)"
cmp -s "$retries" "$top/scripts/quick-retries-config.json" || fail "--quick did not lay its retry policies again"
run_args="" run_once "$started"
[ ! -e "$retries" ] || fail "a run without --quick kept the copy of the quick retry policies"

# A damaged agent configuration is named as such, whatever it sets or lacks; the agent then stops by
# itself, and the run ends failing with a line that says why.
# Cut: mid-way, before "impersonate"; and at its end, after it. Line ends written as \n.
cut_early=$(head -c 60 "$agent" | sed -z 's/\n/\\n/g')
cut_late=$(head -c -4 "$agent" | sed -z 's/\n/\\n/g')
while IFS='|' read -r name content reason; do
    printf '%b' "$content" >"$agent"
    run_alone ZELKO_SUBSCRIPTION=1
    noted "$agent" "$reason" || fail "$name agent configuration: no note saying '$reason': $(notes)"
    noted "$agent" 'which stops it at once in the sandbox' ||
        fail "$name agent configuration: the note does not say the agent stops: $(notes)"
    ! grep -q 'impersonate' <<<"$(notes)" || fail "$name agent configuration: a note on impersonation: $(notes)"
    [ "$run_status" != 0 ] || fail "$name agent configuration: the run ended with status 0"
    grep -q '^scripts/run: the agent stopped by itself .*"DoNotCallHome detected"' "$out" ||
        fail "$name agent configuration: no line says why the agent stopped: $(cat "$out")"
done <<END
empty||it is not JSON
cut mid-way|$cut_early|it is not JSON
cut at its end|$cut_late|it is not JSON
not JSON|cloud: dev\\n|it is not JSON
wrong shape|[{"cloud": {"stack": "dev", "impersonate": true}}]\\n|it is JSON but not an object
END

[ "$failed" = 0 ] && echo "ok: an edited document is kept and named when it holds back a switch"
exit "$failed"
