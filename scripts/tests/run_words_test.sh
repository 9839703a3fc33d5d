#!/usr/bin/env bash
# What scripts/run says to words it cannot act on, before any run: control, send and query say that
# no sandbox is laid yet and how to lay one; send and control without words give their own usage; a
# switch's value it does not know is refused naming the values it knows, a firmware id naming what
# it takes; an event-log entry's id or level out of the system's range is refused, leading zeros
# being no octal. Each ends with a failing status and lays out nothing. A mistyped word is refused
# with a short usage that leaves the error in sight; --help gives the whole description. Runs a copy
# of the script in a scratch tree that never ran.
# Usage: run_words_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$top/scripts/run" "$work/scripts/"
sandbox="$work/build/sandbox"
export ZELKO_RUN_NO_BUILD=1

failed=0
not_laid="scripts/run: no sandbox is laid yet ($sandbox has no"
how="start the agent with scripts/run (or scripts/run --quick) first"
while IFS='|' read -r switch words status wanted; do
    got=0
    # shellcheck disable=SC2086  # words are words
    said=$(env ${switch:+"$switch"} "$work/scripts/run" $words 2>&1 </dev/null) || got=$?
    case=${switch:+$switch }scripts/run${words:+ $words}
    if [ "$got" != "$status" ]; then
        echo "FAIL: $case ended with status $got, not $status: $said" >&2
        failed=1
    elif [[ "$said" != *"$wanted"* ]]; then
        echo "FAIL: $case said no '$wanted': $said" >&2
        failed=1
    elif [ -e "$work/build" ]; then
        echo "FAIL: $case laid out $(ls -A "$work/build")" >&2
        failed=1
    else
        echo "ok: $case"
    fi
    rm -rf "$work/build"
done <<END
|control 211|1|$not_laid zelko-plenar-agent-control): $how; scripts/run control then
|send status|1|$not_laid zelko-plenar-agent-control): $how; scripts/run send then
|send eventlog raise System 506|1|$not_laid zelko-plenar-agent-control)
|query tavragent-config|1|$not_laid zelko-plugin-executor): $how; scripts/run query then
|send|2|usage: scripts/run send <request...>
|control|2|usage: scripts/run control <n> [<type>]
|control abc|2|scripts/run: the control 'abc' is not a number: a control and its event type are numbers
|control 211 x1|2|scripts/run: the event type 'x1' is not a number
|control 211 0 7|2|usage: scripts/run control <n> [<type>]
|control 0xD3 0|1|$not_laid zelko-plenar-agent-control)
|query|2|usage: scripts/run query <configuration name>
ZELKO_SUBSCRIPTION=yes||2|scripts/run: ZELKO_SUBSCRIPTION=yes is not a value scripts/run knows: ZELKO_SUBSCRIPTION=1 (a subscription device, the default) or ZELKO_SUBSCRIPTION=0 (a plain device)
ZELKO_SUBSCRIPTION=2|--quick|2|ZELKO_SUBSCRIPTION=2 is not a value scripts/run knows
ZELKO_IOT=off|--quick|2|ZELKO_IOT=off is not a value scripts/run knows: ZELKO_IOT=1
ZELKO_CONSENT=no||2|ZELKO_CONSENT=no is not a value scripts/run knows: ZELKO_CONSENT=1
ZELKO_DEVICE_UUID=my "pc"||2|scripts/run: ZELKO_DEVICE_UUID=my "pc" is not a firmware id scripts/run takes: letters, digits and "-" only
ZELKO_DEVICE_UUID=../a001|--quick|2|ZELKO_DEVICE_UUID=../a001 is not a firmware id scripts/run takes
|send eventlog raise System 506 99|2|scripts/run: the event level '99' is not one of the system's: 0 (log always)
|send eventlog raise System 506 6|2|the event level '6' is not one of the system's
|send eventlog raise System 506 0x4|2|the event level '0x4' is not one of the system's
|send eventlog raise System 65536|2|scripts/run: the event id '65536' is not a number from 0 to 65535
|send eventlog raise System 99999999999999999999 4|2|the event id '99999999999999999999' is not a number
|send eventlog raise System -1|2|the event id '-1' is not a number
|send eventlog raise System 0506 05|1|$not_laid zelko-plenar-agent-control)
|send eventlog append System {"event_id":506}|1|$not_laid zelko-plenar-agent-control)
END

# A mistyped word: the error first, then a usage short enough to leave it on the screen.
for words in --quik quick contrl status stop "--quick now"; do
    got=0
    # shellcheck disable=SC2086  # words are words
    said=$("$work/scripts/run" $words 2>&1 </dev/null) || got=$?
    lines=$(wc -l <<<"$said")
    if [ "$got" != 2 ] || [[ "$(head -n 1 <<<"$said")" != "scripts/run: un"*"argument '"* ]] || [ "$lines" -gt 8 ] ||
        ! grep -q "scripts/run --help" <<<"$said" || [ -e "$work/build" ]; then
        echo "FAIL: scripts/run $words ended with status $got and $lines lines: $(head -n 3 <<<"$said")" >&2
        failed=1
    else
        echo "ok: scripts/run $words"
    fi
done
got=0
said=$("$work/scripts/run" --help 2>/dev/null) || got=$?
if [ "$got" != 0 ] || ! grep -q "^Builds the agent, lays out a sandbox install" <<<"$said" || [ "$(wc -l <<<"$said")" -lt 30 ]; then
    echo "FAIL: scripts/run --help ended with status $got and did not give the description: $(head -n 3 <<<"$said")" >&2
    failed=1
fi
exit "$failed"
