#!/usr/bin/env bash
# `scripts/run query <name>` hands the feature-source plug-in the name as a JSON string, whatever
# characters it holds: the plug-in answers the stored document, or refuses the name as such. An error
# answer, or a stored one (the error of a fetch that failed), ends with a failing status and a line
# that names the configuration not stored, or the error.
# Usage: run_query_test.sh <zelko-plugin-executor> <zelko-plenar-feature-source.so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy of the script over a sandbox of its own: the checkout's sandbox is left alone.
sandbox="$work/build/sandbox"
mkdir -p "$work/scripts" "$sandbox/RemoteConfigs" "$sandbox/root"
cp "$top/scripts/run" "$work/scripts/"
cp "$1" "$2" "$sandbox/"
echo '{"data": {"hello": "sandbox"}, "version": 3}' >"$sandbox/RemoteConfigs/sandbox-settings-config.json"

failed=0
# expect <name> <status> <text in the answer or the error line>
expect() {
    local name=$1 status=$2 wanted=$3 answer got=0
    answer=$("$work/scripts/run" query "$name" 2>&1) || got=$?
    case "$answer" in
        *"$wanted"*)
            if [ "$got" = "$status" ]; then
                echo "ok: query '$name'"
            else
                echo "FAIL: query '$name' ended with status $got, not $status: $answer" >&2
                failed=1
            fi
            ;;
        *parse_error*) echo "FAIL: query '$name' sent a broken request: $answer" >&2; failed=1 ;;
        *) echo "FAIL: query '$name': no '$wanted' in: $answer" >&2; failed=1 ;;
    esac
}
expect sandbox-settings 0 '"hello":"sandbox"'
# The plug-in's refusal names the name as it was given: it crossed as a JSON string, whole.
expect 'sandbox"settings' 1 "the plug-in answered an error for \"sandbox\"settings\": Invalid configuration name 'sandbox\"settings'"
expect 'we"ird\name' 1 "Invalid configuration name 'we\"ird\\name'"
expect $'tab\there' 1 $'Invalid configuration name \'tab\there\''
# An error answer fails, with a line that names what is missing or what the plug-in said.
expect nonexistent-config 1 "scripts/run query: no remote configuration \"nonexistent-config\" is stored: $sandbox/RemoteConfigs/nonexistent-config-config.json does not exist (stored: sandbox-settings)"
# Said once, in plain words: not the library's double negative first.
said=$("$work/scripts/run" query nonexistent-config 2>&1) || true
if [[ "$said" == *"doesn't not"* ]] || [ "$(wc -l <<<"$said")" != 1 ]; then
    echo "FAIL: query 'nonexistent-config' said more than its line: $said" >&2
    failed=1
else
    echo "ok: query 'nonexistent-config' says one line"
fi
# What the agent stored for a fetch that failed, with no configuration before it, is none: the
# cloud's "no such shadow", or another error, each said as what it is. One stored after a fetched
# configuration still answers that configuration.
stored_error() {
    jq -cn --arg what "$2" --argjson data "${3:-null}" '{agent_error: ({category: "EC_Component", code: 14,
        type: "int", what: $what, origin: ""} | tojson), data: $data, version: 1}' >"$sandbox/RemoteConfigs/$1-config.json"
}
cloud_404=$(jq -cn '{error: ({category: "EC_Component", code: 404, type: "enum zelko::shared::iot::IotHttpError",
    what: ({code: 404, message: "No shadow exists with name: '"'fresh'"'"} | tojson), origin: "IoTDevice::GetShadow"}
    | tojson), http_code: 404, iot_code: 0}')
stored_error fresh "$cloud_404"
expect fresh 1 "scripts/run query: the cloud holds no fresh for this device: the agent's fetch was answered \"No shadow exists with name: 'fresh'\""
stored_error refused 'HTTP status 503'
expect refused 1 "scripts/run query: the agent holds no refused, only the error of its last fetch: HTTP status 503"
stored_error kept 'HTTP status 503' '{"conn": "pers_mq"}'
expect kept 0 '"conn":"pers_mq"'
printf '{"data": {"hel' >"$sandbox/RemoteConfigs/cut-config.json"
expect cut 1 "scripts/run query: the plug-in answered an error for \"cut\": [json.exception.parse_error"
expect 'a"b' 1 "scripts/run query: the plug-in answered an error for \"a\"b\": Invalid configuration name 'a\"b'"
exit "$failed"
