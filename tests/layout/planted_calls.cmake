# Puts a caller's object and its callee's object on two floors at a time and
# runs the call check on them: a call down the floors (or the one call up
# that cmake/floors.cmake names) passes, every other call fails the check,
# and the failure names the caller and the symbol.
#   cmake -DGX_CHECK=<check_floor_calls.cmake> -DGX_NM=<nm>
#         -DGX_PLANTED=<file setting GX_CALLER and GX_CALLEE>
#         -DGX_WORK=<scratch folder> -P planted_calls.cmake
cmake_minimum_required(VERSION 3.25)
include(${GX_PLANTED})

# Each case: the caller's floor, the callee's floor, whether the check
# passes, and why.
set(cases
  "data|tree|pass|down: data calls tree"
  "tables|prune|pass|down: the result tables call the pruning's figures"
  "codegen|data|pass|down: the code generator calls data"
  "rng|rnggen|pass|the one call up: rng installs the generators of rng/gen"
  "tree|data|fail|up: tree sits below data"
  "util|frame|fail|up: frame/util sits below frame"
  "prob|rng|fail|up: prob sits below rng"
  "frame|tree|fail|sideways: frame does not call tree"
  "codegen|prune|fail|sideways: the code generator sits beside pruning"
  "codegen|grow|fail|sideways: the code generator sits beside growth"
  "grow|codegen|fail|sideways: growth does not call the code generator"
  "rnggen|engine|fail|up: engine is the top"
  "engine|rnggen|fail|sideways: only rng installs the generators"
)

set(missed)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 caller)
  list(GET fields 1 callee)
  list(GET fields 2 expect)
  list(GET fields 3 why)
  set(objects ${GX_WORK}/${caller}_calls_${callee}.cmake)
  file(WRITE ${objects}
    "set(GX_FLOOR_OBJECTS_${caller} \"${GX_CALLER}\")\nset(GX_FLOOR_OBJECTS_${callee} \"${GX_CALLEE}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DGX_OBJECTS=${objects} -DGX_NM=${GX_NM} -P ${GX_CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if(expect STREQUAL "pass")
    if(NOT result EQUAL 0)
      list(APPEND missed "${caller} calling ${callee} should pass (${why}):\n${text}")
    endif()
  else()
    string(FIND "${text}" "caller.cpp (${caller}) calls layout_planted_callee" named)
    string(FIND "${text}" "1 call(s)" one)
    if(result EQUAL 0 OR named EQUAL -1 OR one EQUAL -1)
      list(APPEND missed "${caller} calling ${callee} should fail (${why}):\n${text}")
    endif()
  endif()
endforeach()
if(missed)
  list(JOIN missed "\n" text)
  message(FATAL_ERROR "the call check judged planted calls wrong:\n${text}")
endif()
list(LENGTH cases n)
message(STATUS "all ${n} planted calls judged right")
