#!/usr/bin/env bash
# Each scripts/run's switches hold for that run, whatever an earlier run left in the kept
# "Configuration Files": after a subscription run, ZELKO_SUBSCRIPTION=0 presents a plain device (no
# impersonation, no consent document naming the earlier run's port), and a later subscription run
# with another ZELKO_DEVICE_UUID and ZELKO_IOT=0 presents that device, with the message cap given. An edited consent document is
# kept; an edited agent configuration that impersonates gets its device's documents. Runs a copy of
# the script over a scratch tree whose build/ links the built programs, so the checkout's sandbox is
# left alone and nothing is built.
# Usage: run_switches_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                             <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
config="$sandbox/Configuration Files"

# The attestation state comes after the agent has chosen its device.
chosen='changed to Attestating'
impersonates() { grep -q 'Instantiating VirtualDeviceInfo to impersonate device' "$log"; }

run_once "$chosen" ZELKO_SUBSCRIPTION=1
impersonates || fail "the first run did not present a subscription device"
[ -f "$config/consent-bridge-module-config.json" ] || fail "the first run wrote no consent document"

run_once "$chosen" ZELKO_SUBSCRIPTION=0
! impersonates || fail "ZELKO_SUBSCRIPTION=0 after a subscription run still impersonated a device"
! grep -q '"impersonate": *true' "$config/zelko-plenar-agent-config.json" ||
    fail "ZELKO_SUBSCRIPTION=0 left \"impersonate\": true in the agent configuration"
[ ! -e "$config/consent-bridge-module-config.json" ] ||
    fail "ZELKO_SUBSCRIPTION=0 kept the consent document of the earlier run"

uuid=4c4c4544-0000-0000-0000-00000000b002
run_once "$chosen" ZELKO_SUBSCRIPTION=1 ZELKO_DEVICE_UUID=$uuid ZELKO_IOT=0 ZELKO_MAX_SENT_MSGS=5000
impersonates || fail "a subscription run after a plain one did not impersonate a device"
grep -q "\"SystemUuid\": \"$uuid\".*\"RawBytes\": \"r6.1\"" "$config/device-info-config.json" ||
    fail "ZELKO_DEVICE_UUID and ZELKO_IOT=0 did not hold: $(cat "$config/device-info-config.json")"
grep -q '"max_sent_msgs": 5000,' "$config/connectivity-module-config.json" ||
    fail "ZELKO_MAX_SENT_MSGS=5000 did not reach the connectivity document"

# A consent document edited, though in the shape a run writes, is the user's: a plain run keeps it.
edited_consent='{"stacks": {"dev": {"stackName": "dev", "host": "http://127.0.0.1:1/"}}}'
echo "$edited_consent" >"$config/consent-bridge-module-config.json"
run_once "$chosen" ZELKO_SUBSCRIPTION=0
[ "$(cat "$config/consent-bridge-module-config.json" 2>/dev/null)" = "$edited_consent" ] ||
    fail "a plain run removed or rewrote an edited consent document"

# A document the user edited stays as edited, whatever the switch; the run lays the documents of the
# device it makes, which then reaches Processing.
printf '{"type": "zelko-plenar-agent json config", "cloud": {"stack": "dev", "impersonate": true, "x": 1}}\n' \
    >"$config/zelko-plenar-agent-config.json"
run_once 'changed to Processing' ZELKO_SUBSCRIPTION=0
grep -q '"x": 1' "$config/zelko-plenar-agent-config.json" || fail "an edited agent configuration was rewritten"
grep -qF 'so ZELKO_SUBSCRIPTION=0 does not hold: the run lays the documents of the subscription device it makes' \
    <<<"$(notes)" || fail "no note said the run lays the subscription device's documents: $(notes)"
! grep -q 'cannot use value()' "$log" || fail "the agent read its consent document as an exception"

[ "$failed" = 0 ] && echo "ok: each scripts/run's switches hold for that run"
exit "$failed"
