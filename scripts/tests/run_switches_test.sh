#!/usr/bin/env bash
# Each scripts/run's switches hold for that run, whatever an earlier run left in the kept
# "Configuration Files": after a subscription run, ZELKO_SUBSCRIPTION=0 presents a plain device (no
# impersonation, no consent document naming the earlier run's port), and a later subscription run
# with another ZELKO_DEVICE_UUID and ZELKO_IOT=0 presents that device. Runs a copy of the script
# over a scratch tree whose build/ links the built programs, so the checkout's sandbox is left
# alone and nothing is built.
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
run_once "$chosen" ZELKO_SUBSCRIPTION=1 ZELKO_DEVICE_UUID=$uuid ZELKO_IOT=0
impersonates || fail "a subscription run after a plain one did not impersonate a device"
grep -q "\"SystemUuid\": \"$uuid\".*\"RawBytes\": \"r6.1\"" "$config/device-info-config.json" ||
    fail "ZELKO_DEVICE_UUID and ZELKO_IOT=0 did not hold: $(cat "$config/device-info-config.json")"

# A document the user edited stays as edited, whatever the switch.
printf '{"type": "zelko-plenar-agent json config", "cloud": {"stack": "dev", "impersonate": true, "x": 1}}\n' \
    >"$config/zelko-plenar-agent-config.json"
run_once 'Instantiating VirtualDeviceInfo' ZELKO_SUBSCRIPTION=0
grep -q '"x": 1' "$config/zelko-plenar-agent-config.json" || fail "an edited agent configuration was rewritten"

[ "$failed" = 0 ] && echo "ok: each scripts/run's switches hold for that run"
exit "$failed"
