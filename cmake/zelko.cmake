# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# ZELKO_WERROR (scripts/build): a warning fails the build.
if(ZELKO_WERROR)
    add_compile_options(-Werror)
endif()
# Debug information names sources relative to the tree's top (gdb run there finds them): a copy of
# the tree names its own sources, and another tree's compiler cache serves it all the same.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(ZELKO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(ZELKO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread)
    add_link_options(-fsanitize=thread)
elseif(NOT ZELKO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELKO_SANITIZE must be empty, address or thread")
endif()
# A test case's limit: a sanitizer's programs run a few times slower.
if(ZELKO_SANITIZE)
    set(ZELKO_TEST_TIMEOUT 180)
else()
    set(ZELKO_TEST_TIMEOUT 60)
endif()
# Fuzz builds instrument every library for coverage; only the fuzz targets link libFuzzer's main.
if(ZELKO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZELKO_FUZZ needs clang (scripts/build chooses it)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
# lld, else gold: ld.bfd spent most of a rebuild's time linking the test programs, a few hundred MB of
# debug information each (lld about a third of its processor time, and a seventh of its wall time).
include(CheckLinkerFlag)
foreach(linker IN ITEMS lld gold)
    check_linker_flag(CXX -fuse-ld=${linker} ZELKO_LINKER_${linker})
    if(ZELKO_LINKER_${linker})
        add_link_options(-fuse-ld=${linker})
        break()
    endif()
endforeach()

# zelko_add_library(<name> [SOURCES files...] [DEPS targets...])
# A static library of the calling folder: its *.cpp (and platform/linux/*.cpp for the
# platform layer) unless SOURCES are given. Public include root is the repository root.
function(zelko_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    endif()
    if(ARG_SOURCES)
        add_library(${name} STATIC ${ARG_SOURCES})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# zelko_add_test(<name> [SOURCES files...] [DEPS targets...])
# One GoogleTest executable per folder, from tests/*.cpp unless SOURCES are given.
function(zelko_add_test name)
    if(NOT ZELKO_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    endif()
    if(NOT ARG_SOURCES)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ZELKO_TEST_TIMEOUT})
endfunction()

# zelko_add_version_resource(<target>)
# Stamps the project's version (PROJECT_VERSION, four numbers, missing ones 0) into the target's
# binary as a version resource that platform::ReadFileVersion, and so Utils::GetFileVersion, read
# back. Executables are marked as programs, libraries as libraries.
function(zelko_add_version_resource target)
    string(REPLACE "." ";" parts "${PROJECT_VERSION}")
    foreach(i RANGE 3)
        list(LENGTH parts count)
        if(i LESS count)
            list(GET parts ${i} part)
        else()
            set(part 0)
        endif()
        if(NOT part MATCHES "^[0-9]+$" OR part GREATER 65535)
            message(FATAL_ERROR "PROJECT_VERSION ${PROJECT_VERSION}: each part must be a number up to 65535")
        endif()
        set(ZELKO_VERSION_${i} ${part})
    endforeach()
    set(ZELKO_VERSION_TARGET ${target})
    set(ZELKO_VERSION_TEXT "${ZELKO_VERSION_0}.${ZELKO_VERSION_1}.${ZELKO_VERSION_2}.${ZELKO_VERSION_3}")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(ZELKO_VERSION_FILE_TYPE 1)
    else()
        set(ZELKO_VERSION_FILE_TYPE 2)
    endif()
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.c")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version_resource.c.in" "${source}" @ONLY)
    target_sources(${target} PRIVATE "${source}")
endfunction()

# zelko_built_paths(<target> <MACRO> <path> ...)
# Defines each macro as the path (a built file's $<TARGET_FILE:...>, or a file of the tree) for the
# target's sources, named relative to the target's own folder and found at run time beside the
# program (testing/built_file.h): an absolute path on the compile line would keep another clone from
# the compiler cache this one filled.
function(zelko_built_paths target)
    set(pairs ${ARGN})
    set(definitions "")
    while(pairs)
        list(POP_FRONT pairs name path)
        list(APPEND definitions
             "${name}=zelko::testing::BuiltFile(\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\")")
    endwhile()
    target_compile_definitions(${target} PRIVATE ${definitions})
    get_target_property(included ${target} ZELKO_BUILT_FILE_INCLUDED)
    if(NOT included)
        target_compile_options(${target} PRIVATE -include "${PROJECT_SOURCE_DIR}/testing/built_file.h")
        set_target_properties(${target} PROPERTIES ZELKO_BUILT_FILE_INCLUDED ON)
    endif()
endfunction()

# zelko_lighter_test_debug(<folder>)
# The test, benchmark and fuzz programs under the folder keep line tables and function names only
# (-g1): full debug information made about a third of their compile time and most of what their
# links wrote. A failure or a crash there still names the file, line and function; the agent's
# programs, plug-ins and libraries keep all of it.
function(zelko_lighter_test_debug folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        if(type STREQUAL "EXECUTABLE" AND
           (sources MATCHES "(^|;|/)(tests|cloud_tests)/" OR source_dir MATCHES "/(bench|fuzz)$"))
            target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
        endif()
    endforeach()
    get_property(folders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS folders)
        zelko_lighter_test_debug("${sub}")
    endforeach()
endfunction()
