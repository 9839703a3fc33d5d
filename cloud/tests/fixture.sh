#!/usr/bin/env bash
# CTest fixture: start|stop one zelko-local-cloud for the integration tests.
# Usage: fixture.sh start <zelko-local-cloud> <folder>  |  fixture.sh stop <folder>
# A repeated run (ctest --repeat) runs start several times before one stop: each start first ends
# what an earlier start left in the folder, and stop ends every cloud and broker serving the folder,
# not only the one its pid file names.
set -euo pipefail

# The processes that serve <folder>: the clouds started with --data <folder>/data and their brokers,
# which read <folder>/data/mosquitto.conf. Only this folder's, so other builds' clouds are left alone.
serving() {
    local folder=$1 entry name
    for entry in /proc/[0-9]*; do
        read -r name 2>/dev/null <"$entry/comm" || continue
        [ "$name" = zelko-local-clo ] || [ "$name" = mosquitto ] || continue
        tr '\0' '\n' 2>/dev/null <"$entry/cmdline" |
            grep -qxF -e "$folder/data" -e "$folder/data/mosquitto.conf" && echo "${entry#/proc/}"
    done
    return 0
}

stop() {
    local folder=$1 pids
    rm -f "$folder/pid"
    pids=$(serving "$folder")
    [ -n "$pids" ] || return 0
    # A cloud stops its broker itself; a broker whose cloud is gone ends on the same signal.
    kill $pids 2>/dev/null || true
    for _ in $(seq 400); do
        pids=$(serving "$folder")
        [ -n "$pids" ] || return 0
        sleep 0.025
    done
    kill -9 $pids 2>/dev/null || true
    echo "zelko-local-cloud did not stop in 10 s" >&2
    return 1
}

case "$1" in
start)
    program=$2 folder=$3
    stop "$folder" || true
    rm -rf "$folder"
    mkdir -p "$folder"
    "$program" --data "$folder/data" --ready-file "$folder/ready.json" >"$folder/cloud.log" 2>&1 &
    echo $! >"$folder/pid"
    for _ in $(seq 400); do
        [ -f "$folder/ready.json" ] && exit 0
        kill -0 "$(cat "$folder/pid")" 2>/dev/null || break
        sleep 0.025
    done
    echo "zelko-local-cloud did not start:" >&2
    cat "$folder/cloud.log" >&2
    stop "$folder" || true
    exit 1
    ;;
stop)
    stop "$2"
    ;;
esac
