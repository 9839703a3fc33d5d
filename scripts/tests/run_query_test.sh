#!/usr/bin/env bash
# `scripts/run query <name>` hands the feature-source plug-in the name as a JSON string, whatever
# characters it holds: the plug-in answers the stored document, or refuses the name as such.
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
expect() {
    local name=$1 wanted=$2 answer
    answer=$("$work/scripts/run" query "$name")
    case "$answer" in
        *parse_error*) echo "FAIL: query '$name' sent a broken request: $answer" >&2; failed=1 ;;
        *"$wanted"*) echo "ok: query '$name'" ;;
        *) echo "FAIL: query '$name': no '$wanted' in: $answer" >&2; failed=1 ;;
    esac
}
expect sandbox-settings '"hello":"sandbox"'
expect 'sandbox"settings' "Invalid configuration name 'sandbox\\\\\\\"settings'"
expect 'we"ird\name' "Invalid configuration name 'we\\\\\\\"ird\\\\\\\\name'"
expect $'tab\there' "Invalid configuration name 'tab\\\\u0009here'"
exit "$failed"
