#!/usr/bin/env bash
# The road bench (zelko_road_bench) run in turn against another build's agent and this build's, in one
# run on one disk: other, this, other, this... Each run starts its own local cloud and agent, raises
# ZELKO_ROAD_ENTRIES entries a round and counts the agent's system calls and syncs under strace in a
# last round. Prints every run's figures, then the median of each, other's beside this one's.
#
#   bench/whole_agent/road_alternate.sh OTHER_BUILD_FOLDER [PAIRS (3)]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
other=${1:?usage: $0 OTHER_BUILD_FOLDER [PAIRS]}
pairs=${2:-3}
bench="$top/build/bench/zelko_road_bench"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
export ZELKO_ROAD_STRACE=1
for pair in $(seq "$pairs"); do
    for who in other this; do
        if [ "$who" = other ]; then
            ZELKO_ROAD_AGENT_BUILD="$other" "$bench" 2>&1 | grep '^ROAD' | sed "s/^/$who $pair /" | tee -a "$out"
        else
            ZELKO_ROAD_AGENT_BUILD= "$bench" 2>&1 | grep '^ROAD' | sed "s/^/$who $pair /" | tee -a "$out"
        fi
    done
done
# Medians: the road's rate and CPU per entry (the timed rounds), system calls and syncs per entry
# (the strace round).
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else print (NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
for who in other this; do
    # "ROAD <build> round N: ..." (the build is "this" or the other's name).
    rate=$({ grep -E "^$who [0-9]+ ROAD .*round [0-9]+:" "$out" || true; } | sed -E 's/.* = ([0-9.]+)\/s.*/\1/' | median)
    cpu=$({ grep -E "^$who [0-9]+ ROAD .*round [0-9]+:" "$out" || true; } | sed -E 's/.*ticks \(([0-9.]+) a entry\).*/\1/' | median)
    calls=$({ grep "^$who .* ROAD under strace" "$out" || true; } | sed -E 's/.*system calls ([0-9.]+) a entry.*/\1/' | median)
    syncs=$({ grep "^$who .* ROAD under strace" "$out" || true; } | sed -E 's/.*syncs ([0-9.]+) a entry.*/\1/' | median)
    echo "MEDIAN $who: $rate entries/s, cpu $cpu ticks a entry, $calls system calls a entry, $syncs syncs a entry"
done
