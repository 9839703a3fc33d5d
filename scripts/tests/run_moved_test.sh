#!/usr/bin/env bash
# scripts/run in a copy of a built tree: its build folder, configured for the first tree, is built
# afresh with a line that says so, its sandbox kept, and the agent runs. The tree is a stand-in whose
# CMake project "builds" each program scripts/run asks for as a link to the built one; its rebuild
# takes longer than the test waits for the run itself, as on a loaded machine, which costs the run
# nothing. The trees lie under a path with a space, "+" and "(", as a user's clone may.
# Usage: run_moved_test.sh <agent> <control> <plug-in executor> <feature-source .so> <local cloud>
#                          <collector test plug-in .so>
set -euo pipefail
# The stand-in tree builds into build/ whatever build ran this test.
unset ZELKO_SANITIZE
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/tests/scratch_tree.sh"
scratch_work

first="$work/My Projects+C++ (copy)/zelko agent"
mkdir -p "$first/scripts"
cp "$top/scripts/run" "$top/scripts/build" "$top/scripts/quick-retries-config.json" "$first/scripts/"
printf '#!/bin/sh\n' >"$first/scripts/deps"
chmod +x "$first/scripts/deps"
{
    echo 'cmake_minimum_required(VERSION 3.16)'
    echo 'project(moved NONE)'
    echo 'function(program target path built)'
    echo '    get_filename_component(folder "${CMAKE_BINARY_DIR}/${path}" DIRECTORY)'
    echo '    add_custom_target(${target} COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"'
    echo '                      COMMAND ${CMAKE_COMMAND} -E create_symlink "${built}" "${CMAKE_BINARY_DIR}/${path}"'
    echo '                      VERBATIM)'
    echo 'endfunction()'
    echo "program(zelko-plenar-agent-service service/zelko-plenar-agent-service \"$1\")"
    # A build as slow as the test says in "hold-seconds".
    echo "add_custom_target(slow ALL COMMAND sh -c \"sleep \\\$(cat '$work/hold-seconds' 2>/dev/null || echo 0)\" VERBATIM)"
    echo 'add_dependencies(zelko-plenar-agent-service slow)'
    echo "program(zelko-plenar-agent-control service/zelko-plenar-agent-control \"$2\")"
    echo "program(zelko-plugin-executor outside/plugin_manager/zelko-plugin-executor \"$3\")"
    echo "program(zelko-plenar-feature-source plugins/feature_source/zelko-plenar-feature-source.so \"$4\")"
    echo "program(zelko-local-cloud cloud/zelko-local-cloud \"$5\")"
    echo "program(zelko_collector_test_plugin telemetry/zelko-collector-test-plugin.so \"$6\")"
} >"$first/CMakeLists.txt"
ZELKO_JOBS=1 "$first/scripts/build" >/dev/null 2>&1 || fail "the first tree did not configure"
mkdir -p "$first/build/sandbox/Configuration Files"
echo '{"kept": true}' >"$first/build/sandbox/Configuration Files/mine.json"

second="$work/My Projects+C++ (copy)/zelko agent (2)"
cp -a "$first" "$second"
run="$second/scripts/run"
log="$second/build/sandbox/zelko-plenar-agent-service.log"
outs=$work
export ZELKO_RUN_NO_BUILD=0 ZELKO_JOBS=1
# The agent logs this early in its start: 20 s is ample on a loaded machine, and the rebuild takes longer.
until_seconds=20
echo $((until_seconds * wait_factor + 5)) >"$work/hold-seconds"
run_once 'Instantiating VirtualDeviceInfo'
grep -qxF "scripts/build: $second/build was configured for the tree $first; building it afresh for this tree" "$out" ||
    fail "no line said the copied tree's build folder is built afresh: $(cat "$out")"
[ -f "$second/build/sandbox/Configuration Files/mine.json" ] || fail "the copied tree's sandbox was not kept"
grep -qxF "CMAKE_CACHEFILE_DIR:INTERNAL=$second/build" "$second/build/CMakeCache.txt" ||
    fail "the copied tree's build folder is not configured for it"

[ "$failed" = 0 ] && echo "ok: a copied tree runs, its build folder built afresh"
exit "$failed"
