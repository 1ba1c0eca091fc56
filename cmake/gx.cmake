# Build settings shared by every target.

set(GX_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports overlapping copies inside std::string that cannot
  # happen (a known false positive of -Wrestrict).
  list(APPEND GX_WARNINGS -Wno-restrict)
endif()

# No -ffast-math anywhere: the missing value is a NaN bit pattern and the
# probability code relies on IEEE behaviour and floating-point flags.
add_compile_options(-fno-fast-math)

if(GX_SANITIZE AND GX_TSAN)
  message(FATAL_ERROR "GX_SANITIZE and GX_TSAN cannot be combined")
endif()
if(GX_SANITIZE)
  set(GX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND GX_SAN_FLAGS -fsanitize=float-cast-overflow)
  else()
    # clang's check of calls through a pointer to another function type is
    # left out: the host calls the module's entry points through the
    # platform's entry table, whose types differ from the definitions' in
    # the result's pointer type (void* for EngineInterface*).
    list(APPEND GX_SAN_FLAGS -fno-sanitize=function)
  endif()
  add_compile_options(${GX_SAN_FLAGS})
  add_link_options(${GX_SAN_FLAGS})
endif()
if(GX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# GX_LLD: link with lld where the compiler can use it; it links the test
# programs, the benchmarks and the module several times faster than the
# default linker, most of all the sanitizer builds' large programs.
option(GX_LLD "Link with lld when it is installed" ON)
if(GX_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld GX_HAVE_LLD)
  if(GX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The loadable module is linked with no undefined symbol left, except where
# clang's sanitizer runtimes are linked into programs only: the module's
# references to them are met by the program that loads it.
set(GX_MODULE_NO_UNDEFINED -Wl,-z,defs)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (GX_SANITIZE OR GX_TSAN))
  set(GX_MODULE_NO_UNDEFINED)
endif()

# GX_FUZZ: the module's and the host's code carries the fuzzer's coverage
# instrumentation (clang, with GX_SANITIZE), and the fuzz targets of
# tests/fuzz are built with everything else, so that one build serves the
# sanitizer suite and the fuzzing. Test code is not instrumented.
option(GX_FUZZ "Build the fuzz targets, with coverage instrumentation of the module and the host" OFF)
set(GX_FUZZ_COVERAGE)
if(GX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT GX_SANITIZE)
    message(FATAL_ERROR "GX_FUZZ needs clang and GX_SANITIZE")
  endif()
  # libFuzzer's instrumentation but for the stack depth, whose counter is
  # thread-local data of the runtime that the module would then reach.
  # The sanitizer suite runs in the same build, and spends most of its time
  # in the inner loops of the floors that compute (GX_FUZZ_UNCOVERED_FLOORS),
  # where the instrumentation made it half as slow again and the fuzz
  # targets' input hardly leads: those floors carry none. Elsewhere the
  # edges are counted, and the comparisons are traced only in the code the
  # fuzz targets feed (the readers of blobs, records, CSV files and the
  # client link, gx_fuzz_traced_sources).
  set(GX_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,indirect-calls,pc-table)
endif()
set(GX_FUZZ_UNCOVERED_FLOORS prob rng rnggen tree grow prune codegen tables)

# With GX_FUZZ: the sources whose comparisons the fuzzer traces, so that it
# learns the values its input is compared against.
function(gx_fuzz_traced_sources)
  if(NOT GX_FUZZ)
    return()
  endif()
  file(GLOB csv_sources ${PROJECT_SOURCE_DIR}/host/csv/*.cpp)
  set_source_files_properties(${csv_sources}
    ${PROJECT_SOURCE_DIR}/data/dict_blob.cpp ${PROJECT_SOURCE_DIR}/frame/versioned_record.cpp
    ${PROJECT_SOURCE_DIR}/frame/grid_link.cpp ${PROJECT_SOURCE_DIR}/frame/grid_ref.cpp
    ${PROJECT_SOURCE_DIR}/engine/node_loop.cpp ${PROJECT_SOURCE_DIR}/host/client_link.cpp
    ${PROJECT_SOURCE_DIR}/host/family.cpp ${PROJECT_SOURCE_DIR}/host/data_levels.cpp
    DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS -fsanitize-coverage=trace-cmp)
endfunction()

# Test code. Optimised builds compile it with GX_TEST_OPTIMIZE in place of
# the build type's level (the module, the host and the benchmarks keep
# theirs): most of a build is test code, whose own work is small beside the
# module's it calls. GX_TEST_PCH: every test program reuses one precompiled
# header of GoogleTest and the standard headers (tests/support/CMakeLists.txt).
set(GX_TEST_OPTIMIZE "-O0" CACHE STRING
    "Optimisation of test code in optimised builds (empty: the build type's)")
option(GX_TEST_PCH "Precompile GoogleTest and the standard headers for the tests" ON)
# GX_TEST_UNITY: the sources of a test program are compiled a few at a time
# as one translation unit (gx_add_test), so that the headers they share are
# read and their templates made once per batch, not once per source.
option(GX_TEST_UNITY "Compile a test program's sources together, a batch at a time" ON)
set(GX_TEST_UNITY_BATCH 8 CACHE STRING "Sources of a test program compiled together (GX_TEST_UNITY)")
# GX_TEST_EACH_CASE off: each test program runs whole as one ctest test, for
# builds where starting a process costs much (a sanitizer's runtime maps its
# shadow memory at every start and checks for leaks at every exit).
option(GX_TEST_EACH_CASE "ctest runs each case of a test program as a test of its own" ON)
set(GX_TEST_FLAGS ${GX_WARNINGS})
if(GX_TEST_OPTIMIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  list(APPEND GX_TEST_FLAGS ${GX_TEST_OPTIMIZE})
endif()

# One object library per module folder. Module code: hidden symbols, no
# thread-local storage, no static initialisers (kept by review and by the
# module's symbol test). A folder without sources (yet) gives an interface
# library; the glob notices its first source.
function(gx_subsystem name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(sources)
    add_library(gx_${name} OBJECT ${sources})
    gx_module_settings(gx_${name})
    if(GX_PCH)
      target_precompile_headers(gx_${name} REUSE_FROM gx_module_pch)
    endif()
  else()
    add_library(gx_${name} INTERFACE)
    target_include_directories(gx_${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# The compile settings of the module's code (gx_subsystem).
function(gx_module_settings target)
  set(coverage ${GX_FUZZ_COVERAGE})
  string(REGEX REPLACE "^gx_" "" floor ${target})
  if(floor IN_LIST GX_FUZZ_UNCOVERED_FLOORS)
    set(coverage)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${GX_WARNINGS} ${coverage}
    -fvisibility=hidden -fvisibility-inlines-hidden -fno-threadsafe-statics)
  target_compile_definitions(${target} PRIVATE GX_MODULE_BUILD=1)
endfunction()

# GX_PCH: the module's floors precompile the standard headers they include
# most, once for them all, and so do the host and the program's code (the
# tests have their own, GX_TEST_PCH): much of compiling a source is reading
# the standard headers. Each list holds only headers with no static
# initialisers or thread-local storage, since a precompiled header is part
# of every source of its target. A source still includes what it uses
# (a build with GX_PCH off shows one that does not). The host's and the program's code is
# precompiled with clang only: g++ 12 treats inlined code of standard
# headers read from a precompiled header as the code of the source, and
# then reports its known false positives inside std::string at -O3
# (-Warray-bounds, -Wstringop-overflow), which it keeps quiet otherwise.
option(GX_PCH "Precompile the standard headers of the module, the host and the program" ON)
set(GX_MODULE_PCH_HEADERS <algorithm> <array> <atomic> <bit> <cmath> <cstddef> <cstdint>
  <cstring> <limits> <span> <string_view> <type_traits> <utility>)
set(GX_HOST_PCH_HEADERS)
if(GX_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(GX_HOST_PCH_HEADERS <algorithm> <array> <atomic> <bit> <cerrno> <charconv> <chrono> <cmath>
    <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
    <utility> <vector> <fcntl.h> <sys/stat.h> <unistd.h>)
endif()

# The owner of the precompiled header every floor of the module reuses
# (GX_PCH): an object library with the floors' settings, so that the header
# fits them all.
function(gx_module_pch)
  if(NOT GX_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/module_pch.cpp
       CONTENT "// The owner of the module's precompiled header.\n")
  add_library(gx_module_pch OBJECT ${PROJECT_BINARY_DIR}/module_pch.cpp)
  gx_module_settings(gx_module_pch)
  target_precompile_headers(gx_module_pch PRIVATE ${GX_MODULE_PCH_HEADERS})
endfunction()

# Makes the object library of every floor of cmake/floors.cmake, bottom to
# top, and keeps what each floor calls. A floor may call only floors below
# it. Sets GX_MODULE_PARTS (every floor's name) in the caller's scope.
function(gx_declare_floors)
  gx_module_pch()
  set(declared)
  foreach(entry IN LISTS GX_FLOORS)
    gx_floor_entry("${entry}" name dir uses)
    foreach(use IN LISTS uses)
      if(NOT use IN_LIST declared)
        message(FATAL_ERROR "floor ${name} calls ${use}, which is not below it")
      endif()
    endforeach()
    gx_subsystem(${name} ${dir})
    set_property(GLOBAL PROPERTY GX_FLOOR_USES_${name} ${uses})
    list(APPEND declared ${name})
  endforeach()
  set(GX_MODULE_PARTS ${declared} PARENT_SCOPE)
endfunction()

# The libraries to link for `libs`: each floor library (gx_<floor>) brings
# the floors it calls, and theirs; other names pass through. Object
# libraries hand their objects only to what links them directly, hence the
# whole list.
function(gx_floor_libs out)
  set(result)
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(lib IN_LIST result)
      continue()
    endif()
    list(APPEND result ${lib})
    if(lib MATCHES "^gx_(.+)$")
      get_property(uses GLOBAL PROPERTY GX_FLOOR_USES_${CMAKE_MATCH_1})
      foreach(use IN LISTS uses)
        list(APPEND pending gx_${use})
      endforeach()
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The build fails when an include points up the floors: the check reruns
# whenever a source of the module, the host or the program changes.
function(gx_floor_check)
  set(globs)
  foreach(entry IN LISTS GX_FLOORS)
    gx_floor_entry("${entry}" name dir uses)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cpp
         ${PROJECT_SOURCE_DIR}/${dir}/*.inc)
  endforeach()
  foreach(dir IN LISTS GX_FLOOR_OUTSIDE)
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cpp
         ${PROJECT_SOURCE_DIR}/${dir}/*.inc)
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  set(stamp ${PROJECT_BINARY_DIR}/floors.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DGX_ROOT=${PROJECT_SOURCE_DIR} -DGX_STAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_floors.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/floors.cmake
            ${PROJECT_SOURCE_DIR}/cmake/check_floors.cmake
    COMMENT "Checking that includes point down the floors"
    VERBATIM)
  add_custom_target(gx_floor_check ALL DEPENDS ${stamp})
endfunction()

# gx_add_test(NAME name SOURCES ... [LIBS ...] [LABELS label...] [TIMEOUT s]
#             [GRID] [ENVIRONMENT VAR=value ...])
# Adds sources to the test program `name`, made at its first call. Calls
# naming the same program add their sources to it: one program per folder
# and kind of test (its labels, GRID) links the module's code once for all
# of them. Calls for one program must agree on LABELS, GRID and ENVIRONMENT.
# LIBS names what the test calls: a floor library brings the floors below it
# that it calls (gx_grow brings data, tree, rng, ...). TIMEOUT bounds each
# case (default 300 s; a program's cases have the greatest TIMEOUT of its
# calls). GRID: the program starts grids under mpirun; it sets their
# environment itself (tests/support/grid_environment.cpp), and each of its
# cases counts as the processors of a grid of three.
# ENVIRONMENT sets variables for the test, which then runs as one ctest
# test.
# Each case of the program is a ctest test of its own (discovered when
# ctest runs), unless GX_TEST_EACH_CASE is off: then the program runs as
# one ctest test per call, each a share of its cases (a grid program still
# case by case).
# GX_TEST_UNITY: a program's sources are compiled GX_TEST_UNITY_BATCH at a
# time, as one translation unit; each source keeps its own helpers in an
# anonymous namespace of its own or with names of its own.
function(gx_add_test)
  cmake_parse_arguments(T "GRID" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # While a suite is being written its sources may not all exist yet; local
  # builds skip it, CI fails on it.
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "${T_NAME}: missing source ${src}")
      endif()
      message(WARNING "${T_NAME}: skipped, missing source ${src}")
      return()
    endif()
  endforeach()
  gx_floor_libs(libs ${T_LIBS})
  if(T_GRID)
    list(APPEND libs gx_grid_environment)
  endif()
  if(TARGET ${T_NAME})
    get_target_property(made ${T_NAME} GX_TEST_KIND)
    if(NOT made STREQUAL "${T_LABELS}|${T_GRID}|${T_ENVIRONMENT}")
      message(FATAL_ERROR "${T_NAME}: every call for one test program needs the same LABELS, "
        "GRID and ENVIRONMENT (${made}, here ${T_LABELS}|${T_GRID}|${T_ENVIRONMENT})")
    endif()
    target_sources(${T_NAME} PRIVATE ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${libs})
    get_target_property(timeout ${T_NAME} GX_TEST_TIMEOUT)
    get_target_property(budget ${T_NAME} GX_TEST_BUDGET)
    if(T_TIMEOUT GREATER timeout)
      set(timeout ${T_TIMEOUT})
    endif()
    get_target_property(calls ${T_NAME} GX_TEST_CALLS)
    math(EXPR budget "${budget} + ${T_TIMEOUT}")
    math(EXPR calls "${calls} + 1")
    set_target_properties(${T_NAME} PROPERTIES GX_TEST_TIMEOUT ${timeout} GX_TEST_BUDGET ${budget}
      GX_TEST_CALLS ${calls})
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES GX_TEST_KIND "${T_LABELS}|${T_GRID}|${T_ENVIRONMENT}"
    GX_TEST_TIMEOUT ${T_TIMEOUT} GX_TEST_BUDGET ${T_TIMEOUT} GX_TEST_CALLS 1)
  target_link_libraries(${T_NAME} PRIVATE ${libs} GTest::gtest GTest::gtest_main m)
  target_compile_options(${T_NAME} PRIVATE ${GX_TEST_FLAGS})
  if(GX_TEST_PCH)
    target_precompile_headers(${T_NAME} REUSE_FROM gx_test_pch)
  endif()
  if(GX_TEST_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${GX_TEST_UNITY_BATCH})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    GX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The ThreadSanitizer step builds the concurrency suites alone.
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(gx_concurrency_tests ${T_NAME})
  endif()
  # The program's tests are added once all its calls are known: at the end
  # of the folder's CMakeLists.txt.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL gx_register_test [[${T_NAME}]] [[${T_LABELS}]] ${T_GRID} [[${T_ENVIRONMENT}]])")
endfunction()

# The ctest tests of the test program `name` (gx_add_test).
function(gx_register_test name labels grid environment)
  get_target_property(timeout ${name} GX_TEST_TIMEOUT)
  get_target_property(budget ${name} GX_TEST_BUDGET)
  if(environment)
    # The case discovery passes properties on as a flat list, which cannot
    # carry a list of variables: such a test runs as one ctest test.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
      ENVIRONMENT "${environment}")
  elseif(NOT GX_TEST_EACH_CASE AND NOT grid)
    # One ctest test per call, each running a share of the cases (GoogleTest's
    # shards), so that ctest still runs them side by side; each within three
    # times its share of the calls' TIMEOUT, and at least three times the
    # greatest.
    get_target_property(calls ${name} GX_TEST_CALLS)
    math(EXPR budget "(3 * ${budget} + ${calls} - 1) / ${calls}")
    math(EXPR least "3 * ${timeout}")
    if(budget LESS least)
      set(budget ${least})
    endif()
    if(calls EQUAL 1)
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT ${budget} LABELS "${labels}")
    else()
      math(EXPR last "${calls} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}_${shard} COMMAND ${name})
        set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT ${budget} LABELS "${labels}"
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${calls};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    endif()
  else()
    # The discovery can carry one label: "concurrency" when the suite has it,
    # since the ThreadSanitizer step selects suites by that label.
    set(label "")
    if(labels)
      list(GET labels 0 label)
    endif()
    if("concurrency" IN_LIST labels)
      set(label concurrency)
    endif()
    # A grid's ranks poll while they wait, each keeping a processor busy.
    set(processors 1)
    if(grid)
      set(processors 3)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${timeout} LABELS ${label} PROCESSORS ${processors})
  endif()
endfunction()
