#!/usr/bin/env bash
# What a scripts/run says of its agent's state comes from the agent, not from its log: at the log
# level E, which leaves out every state change, a device without consent is said to wait in
# UpdatingConsent and, once given consent at the admin side, to be in Processing; a plain device,
# which goes back and forth between Attestating and AttestatingPoP without staying 5 s in either, is
# said to go round them. Runs a copy of the script over a scratch tree whose build/ links the built
# programs, so the checkout's sandbox is left alone and nothing is built.
# Usage: run_states_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                           <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
sandbox="$work/build/sandbox"
said() { grep -qxF -- "$1" "$out"; }
# The agent configuration at the log level E, impersonating or not.
quiet_config() {
    mkdir -p "$config"
    printf '{"type": "zelko-plenar-agent json config", "log_severity": "E", "cloud": {"stack": "dev"%s}}\n' \
        "$1" >"$config/zelko-plenar-agent-config.json"
}

# A subscription device without consent: it waits in UpdatingConsent until the admin side gives it.
quiet_config ', "impersonate": true'
start_run ZELKO_CONSENT=0
until_ok said "scripts/run: the agent waits in UpdatingConsent (its log: $log)" ||
    fail "the run never said its agent waits in UpdatingConsent: $(cat "$out")"
! grep -q 'Service state changed' "$log" || fail "the log at the level E holds state changes"
admin=$(sed -n 's/.*"admin_port": *\([0-9]*\).*/\1/p' "$sandbox/cloud/ready.json")
curl -fsS -X PUT "http://127.0.0.1:$admin/consents/4c4c4544-0000-0000-0000-00000000a001" \
    -d '[{"purposeId": "prodsupport.device.telemetry.unmanaged.-.ps", "state": "OptedIn"}]' >/dev/null ||
    fail "the admin side took no consent"
# The agent asks again after 30 s, then 45 s.
until_seconds=90 until_ok said "scripts/run: the agent is in Processing (its log: $log)" ||
    fail "the run never said its agent is in Processing: $(cat "$out")"
until_ok ended_or_stopped || fail "control 1 did not reach the run"
end_run

# A plain device goes round Attestating and AttestatingPoP, never 5 s in one.
quiet_config ""
start_run ZELKO_SUBSCRIPTION=0
until_ok said "scripts/run: the agent goes round Attestating and AttestatingPoP (its log: $log)" ||
    fail "the run never said its plain device goes round Attestating and AttestatingPoP: $(cat "$out")"
until_ok ended_or_stopped || fail "control 1 did not reach the run"
end_run
! grep -q 'the agent waits in' "$out" || fail "the run said the plain device waits in one state: $(cat "$out")"

[ "$failed" = 0 ] && echo "ok: the run tells its agent's state at any log level"
exit "$failed"
