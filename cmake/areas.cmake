# Our own targets build warning-clean; third-party headers come in as SYSTEM
# through their imported targets, so their warnings never fail our build.
# Warnings stop the build only with TARNWICK_WERROR (scripts/build and CI set
# it): a packager's compiler may warn where ours does not.
function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion)
  if(TARNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Compile time (see docs/architecture.md, "Build time"). The standard and
# third-party headers that nearly every test includes are parsed once per
# test program, as a precompiled header, instead of once per file. Only
# headers that do not change with our code belong here: a change to one
# rebuilds the whole program.
option(TARNWICK_PCH "Precompile the heavy standard and third-party headers of the tests" ON)
set(TARNWICK_PCH_HEADERS
    <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional> <span>
    <string> <string_view> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)

# Unity builds: each library and test program compiles its sources in
# batches, one translation unit per batch, so the standard, JSON and Asio
# headers are parsed, and the templates every file instantiates (gtest's,
# JSON's, std::expected's, our headers' inline functions) are compiled, once
# per batch rather than once per file. On CI's two cores batches of eight cut
# the optimised build to under a third of its time; batches of 32 took 42%
# less again than four of eight, in the libraries at -O2 as in the tests at
# -O0. Files whose own helpers clash with a neighbour's (two `refuse`
# helpers in anonymous namespaces, say) are compiled on their own: they are
# listed in cmake/unity_alone.cmake. A clash shows as a redefinition or an
# ambiguous call in a `Unity/unity_N_cxx.cxx` unit; rename the helper or list
# the file. Each test file keeps its code in a namespace named after it, so
# test files do not clash.
option(TARNWICK_UNITY "Compile each library and test program in batches of sources" ON)
set(TARNWICK_UNITY_BATCH 32 CACHE STRING "Sources per batch")
include(${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake)

function(tarnwick_unity target)
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH})
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${source})
      if(rel IN_LIST TARNWICK_UNITY_ALONE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

function(tarnwick_precompile target)
  if(TARNWICK_PCH)
    target_precompile_headers(${target} PRIVATE ${TARNWICK_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# One library per area folder under src/ (static, or shared with
# TARNWICK_SHARED_AREAS), its subfolders included
# (the daemon keeps one subfolder per area of its own). A folder with no
# sources yet still yields a (header-only) interface so that later areas can
# depend on it.
function(tarnwick_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  # A program's entry is not part of its area's library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(tarnwick_${name} ${TARNWICK_AREA_KIND} ${sources})
    target_include_directories(tarnwick_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarnwick_${name} PUBLIC ${A_DEPS})
    tarnwick_warnings(tarnwick_${name})
    tarnwick_unity(tarnwick_${name})
  else()
    add_library(tarnwick_${name} INTERFACE)
    target_include_directories(tarnwick_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarnwick_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Test code itself carries line tables only (-g1: file and line in every
# stack trace and sanitizer report, no variables), and is not optimised in
# the optimised configuration either; the libraries under test keep their
# flags. Test bodies are mostly gtest's macros and inlined library
# templates: at -O0 a batch of them compiles in two thirds of the time it
# took at -O1, and the tests run as fast, their time being the library's. In the
# sanitizer build, where parsing is a larger share, a precompiled header
# saves a further fifth of each file; one header, made once, serves every
# test program. (In g++'s optimised build one saves little and sets off
# g++ 12's false -Warray-bounds on std::string concatenation, so it is not
# used there.) The sanitizer build checks test code with AddressSanitizer
# only: UBSan's checks made a test batch half as long again to compile,
# and the undefined behaviour it looks for lives in the libraries, which
# keep both.
set(TARNWICK_TEST_DEFINITIONS TARNWICK_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                              TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
function(tarnwick_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "Rel")
    target_compile_options(${target} PRIVATE -O0 -g1)
    return()
  endif()
  target_compile_options(${target} PRIVATE -g1)
  if(TARNWICK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  # The shared header holds these: every user defines them alike (some
  # programs' libraries bring -pthread, which defines a macro of its own).
  target_compile_definitions(${target} PRIVATE ${TARNWICK_TEST_DEFINITIONS})
  target_compile_options(${target} PRIVATE -pthread)
  if(NOT TARNWICK_PCH)
    return()
  endif()
  if(NOT TARGET tarnwick_test_pch)
    # Compiled with the flags of every test program, so that each can
    # reuse its header.
    set(empty ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
    file(WRITE ${empty} "")
    add_library(tarnwick_test_pch OBJECT ${empty})
    target_link_libraries(tarnwick_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    target_compile_definitions(tarnwick_test_pch PRIVATE ${TARNWICK_TEST_DEFINITIONS})
    tarnwick_warnings(tarnwick_test_pch)
    target_compile_options(tarnwick_test_pch PRIVATE -g1 -pthread)
    if(TARNWICK_SANITIZE)
      target_compile_options(tarnwick_test_pch PRIVATE -fno-sanitize=undefined)
    endif()
    tarnwick_precompile(tarnwick_test_pch <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM tarnwick_test_pch)
endfunction()

# One test program per area folder under tests/. With SHARDS n the program
# is n CTest tests, each running every n-th of its cases in one process
# (gtest's sharding); otherwise every case is a CTest test of its own.
# Starting a sanitizer-built test program costs about half a second of
# processor time, which for some 1,700 cases was nearly all the time the
# unit tests took; programs whose cases need a process each (the real
# daemons of tests/program, the keyring's) are discovered case by case,
# and marked costly so that CTest starts their long cases first.
# Every test program leaves gtest's report of each run here, so that the test
# command can list the cases that skipped and why (scripts/skips): a sharded
# program's skipped case is no CTest skip of its own.
set(TARNWICK_TEST_RESULTS ${CMAKE_BINARY_DIR}/test-results)
# Every test points the built-in frame catalog at a closed loopback port, so
# that no test (nor a program it starts, which inherits the environment)
# reaches the outside catalog.
set(TARNWICK_TEST_CATALOG "TARNWICK1_BUILTIN_CATALOG=http://127.0.0.1:9/catalog.json")
function(tarnwick_tests name)
  cmake_parse_arguments(A "" "SHARDS;COST" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources})
  target_link_libraries(tests_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tests_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(tests_${name} PRIVATE ${TARNWICK_TEST_DEFINITIONS})
  tarnwick_warnings(tests_${name})
  tarnwick_test_code(tests_${name})
  tarnwick_unity(tests_${name})
  # Every test runs inside the fixture that fails the run on a program
  # left running (tests/CMakeLists.txt).
  if(A_SHARDS)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard${shard}
               COMMAND tests_${name} --gtest_output=xml:${TARNWICK_TEST_RESULTS}/${name}.shard${shard}.xml)
      set_tests_properties(${name}.shard${shard} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${shard};${TARNWICK_TEST_CATALOG}"
                           TIMEOUT 900 FIXTURES_REQUIRED tarnwick_processes)
    endforeach()
  else()
    if(NOT A_COST)
      set(A_COST 0)
    endif()
    gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60 XML_OUTPUT_DIR ${TARNWICK_TEST_RESULTS}
                         PROPERTIES TIMEOUT 600 COST ${A_COST} FIXTURES_REQUIRED tarnwick_processes
                                    ENVIRONMENT "${TARNWICK_TEST_CATALOG}")
  endif()
endfunction()
