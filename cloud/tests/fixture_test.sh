#!/usr/bin/env bash
# The local-cloud fixture started twice (as ctest --repeat does) and stopped once leaves no cloud and
# no broker behind. Usage: fixture_test.sh <zelko-local-cloud>
set -euo pipefail
fixture="$(dirname "$0")/fixture.sh"
folder=$(mktemp -d)
trap '"$fixture" stop "$folder" >/dev/null 2>&1 || true; rm -rf "$folder"' EXIT

# The processes, by pid, whose command line names the folder's data (the cloud and its broker).
left() {
    local entry name
    for entry in /proc/[0-9]*; do
        read -r name 2>/dev/null <"$entry/comm" || continue
        [ "$name" = zelko-local-clo ] || [ "$name" = mosquitto ] || continue
        tr '\0' '\n' 2>/dev/null <"$entry/cmdline" | grep -q -F "$folder/data" && echo "${entry#/proc/}"
    done
    return 0
}

"$fixture" start "$1" "$folder"
first=$(left)
"$fixture" start "$1" "$folder"
second=$(left)
"$fixture" stop "$folder"
"$fixture" stop "$folder"  # a second stop finds nothing to do
remaining=$(left)
failed=0
[ "$(echo "$first" | wc -w)" -eq 2 ] || { echo "FAIL: the first start runs a cloud and a broker: $first" >&2; failed=1; }
for pid in $first; do
    case " $(echo $second) " in *" $pid "*) echo "FAIL: the second start left $pid of the first" >&2; failed=1 ;; esac
done
[ -z "$remaining" ] || { echo "FAIL: left behind after the stop: $remaining" >&2; failed=1; }
exit "$failed"
