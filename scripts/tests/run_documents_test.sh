#!/usr/bin/env bash
# A document scripts/run writes for a switch is the run's own only while it is as the last run wrote
# it: the agent configuration edited to the plain device's after a subscription run is kept, with
# the note. One that is no regular file (a directory) or that the run cannot read (mode 000, the run
# as an ordinary user) is never the run's own: the run names it and changes nothing of it (nothing
# left inside a directory); such an agent configuration ends the run at once, before any agent. The
# documents written once that the agent cannot read are named too, with why and what becomes of them,
# and the agent's log gives a damaged scheduler document's reason.
# Runs a copy of the script over a scratch tree whose build/ links the built programs, so the
# checkout's sandbox is left alone and nothing is built.
# Usage: run_documents_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                              <collector test plug-in .so>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

scratch_tree "$work" "$@"
agent="$config/zelko-plenar-agent-config.json"
device="$config/device-info-config.json"
retries="$config/zelko-retries-config.json"
started='Starting zelko-plenar-agent service'
said() { grep -qF -- "$1" "$out"; }
# What a document is: its type, mode and content (a directory's: its entries).
state() {
    if [ -d "$1" ]; then stat -c '%F %a' "$1" && ls -A "$1"; else stat -c '%F %a' "$1" && cat "$1"; fi
}

run_once "$started" ZELKO_SUBSCRIPTION=1

# After a subscription run, the agent configuration edited to what a plain device's run writes: the
# user's, kept with the note. Directories in place of the retry and device documents: named, and
# nothing is laid into them.
sed -i 's/, "impersonate": true//' "$agent"
agent_before=$(state "$agent")
rm -f "$retries" "$device"
mkdir "$retries" "$device"
echo mine >"$retries/inside"
run_once "$started" ZELKO_SUBSCRIPTION=1
[ "$(state "$agent")" = "$agent_before" ] || fail "the agent configuration edited to the other variant was rewritten: $(cat "$agent")"
said "Note: $agent, edited, is kept: it does not set \"cloud\": {\"impersonate\": true}" ||
    fail "no note named the agent configuration edited to the other variant: $(notes)"
[ "$(state "$retries")" = "$(printf 'directory 755\ninside')" ] || fail "the retry directory was changed: $(state "$retries")"
[ "$(state "$device")" = "directory 755" ] || fail "the device directory was changed: $(state "$device")"
for doc in "$retries" "$device"; do
    said "Note: $doc is left as it is: it is a directory" || fail "no note named the directory $doc: $(cat "$out")"
    [ ! -e "$doc.new" ] || fail "$doc.new was left beside the directory"
done
rm -rf "$retries" "$device"

# The documents written once and kept, damaged or no regular file: kept as they are, and a note names
# each with why and what becomes of it; the agent's log gives the parser's reason where it says one.
status_doc="$config/system-status-config.json"
telemetry_doc="$config/telemetry-module-config.json"
scheduler_doc="$config/zelko-scheduler-config.json"
install_doc="$config/install-component.json"
no_cpu_gate="the System Status Checker module does not load, so no collector run waits for a busy CPU this run"
built_in="the agent takes its built-in telemetry document, whose collectors' plug-ins are not here, and goes round FailureState"
while IFS='|' read -r name doc content note logged; do
    rm -rf "$doc"
    if [ "$content" = "<directory>" ]; then mkdir "$doc"; else printf '%b' "$content" >"$doc"; fi
    before=$(state "$doc")
    run_once "$started"
    said "$note" || fail "$name: no note named it: $(notes)"
    [ "$(state "$doc")" = "$before" ] || fail "$name: changed: $(state "$doc")"
    [ -z "$logged" ] || grep -qF -- "$logged" "$log" ||
        fail "$name: the log did not say '$logged': $(grep -F "$(basename "$doc")" "$log")"
    rm -rf "$doc"
done <<END
system status cut|$status_doc|{"cpu_usage_threshold": 100, "dura|Note: $status_doc, edited, is kept: it is not JSON, so the agent cannot read it: $no_cpu_gate (remove it
system status of the wrong shape|$status_doc|[{"cpu_usage_threshold": 100}]\n|Note: $status_doc, edited, is kept: it is JSON but not an object, so the agent cannot read it: $no_cpu_gate
system status a directory|$status_doc|<directory>|Note: $status_doc is left as it is: it is a directory; $no_cpu_gate
telemetry cut|$telemetry_doc|{"type": "Telemtry Module json config", "collectors": [{"name": "zelko-coll|Note: $telemetry_doc, edited, is kept: it is not JSON, so the agent cannot read it: $built_in (remove it
telemetry empty|$telemetry_doc||Note: $telemetry_doc, edited, is kept: it is not JSON, so the agent cannot read it: $built_in
scheduler with a syntax error|$scheduler_doc|{"type": "Scheduler json config", "hourly_fake_min": 60,}|Note: $scheduler_doc, edited, is kept: it is not JSON, so the agent cannot read it: the agent takes its built-in scheduler settings|zelko-scheduler-config.json: [json.exception.parse_error.101] parse error at line 1, column
install job a directory|$install_doc|<directory>|Note: $install_doc is left as it is: it is a directory; the agent builds no install job
END

# A directory in place of the agent configuration: the run ends at once, naming it, starting nothing.
mv "$agent" "$work/agent-config"
mkdir "$agent"
run_alone
[ "$run_status" != 0 ] || fail "the run over a directory for the agent configuration ended with status 0"
said "scripts/run: $agent: it is a directory" || fail "the run did not name the agent configuration's directory: $(cat "$out")"
[ "$(state "$agent")" = "directory 755" ] || fail "the agent configuration's directory was changed: $(state "$agent")"
[ ! -e "$log" ] || fail "the run started an agent over a directory for its configuration"
rmdir "$agent"
mv "$work/agent-config" "$agent"

# Unreadable documents, the run as an ordinary user (as root, a mode of 000 stops no read).
ordinary=""
if [ "$(id -u)" != 0 ]; then
    ordinary=$(id -un)
elif uid=$(id -u nobody 2>/dev/null) && gid=$(id -g nobody 2>/dev/null) &&
    setpriv --reuid="$uid" --regid="$gid" --clear-groups test -x "$1" 2>/dev/null; then
    ordinary=nobody
    run_as=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
    chown -R "$uid:$gid" "$work"
fi
if [ -z "$ordinary" ]; then
    echo "skipped the unreadable documents: no ordinary user (nobody) here may run the built programs"
else
    # The agent configuration: the run ends at once, the file as it was.
    chmod 000 "$agent"
    agent_before=$(state "$agent")
    run_alone
    [ "$run_status" != 0 ] || fail "the run over an unreadable agent configuration ended with status 0"
    said "scripts/run: $agent: scripts/run cannot read it" ||
        fail "the run did not name the unreadable agent configuration: $(cat "$out")"
    [ "$(state "$agent")" = "$agent_before" ] || fail "the unreadable agent configuration was changed"
    [ ! -e "$log" ] || fail "the run started an agent over an unreadable configuration"
    chmod 644 "$agent"

    # An edited retry document and the device document, both unreadable: a run without --quick, which
    # removes the retry document it takes for its own, keeps them as they are and names them.
    echo '{"DeviceInfo": {"SystemUuid": "4c4c4544-0000-0000-0000-00000000c003", "ZelkoSpecificInfo": {"FeatureByte": {"RawBytes": "r6ss.1"}}}}' >"$device"
    sed 's/"count": 100, "units": "milli"/"count": 250, "units": "milli"/' "$top/scripts/quick-retries-config.json" >"$retries"
    chmod 000 "$retries" "$device"
    retries_before=$(state "$retries")
    device_before=$(state "$device")
    run_args="" run_once "$started"
    [ "$(state "$retries")" = "$retries_before" ] || fail "the unreadable retry document was changed or removed"
    [ "$(state "$device")" = "$device_before" ] || fail "the unreadable device document was changed"
    for doc in "$retries" "$device"; do
        said "Note: $doc is left as it is: scripts/run cannot read it" ||
            fail "no note named the unreadable $doc: $(cat "$out")"
    done
fi

[ "$failed" = 0 ] && echo "ok: a document the run cannot read, or no regular file, is never its own"
exit "$failed"
