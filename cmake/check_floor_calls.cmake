# Checks that the objects of every floor call down the floors of
# cmake/floors.cmake: each symbol an object needs (read with nm) is defined
# by its own floor, by a floor its floor reaches through its calls, by the
# one call up that floors.cmake names, or by no floor at all (the C++
# library, the system). Run as a script:
#   cmake -DGX_OBJECTS=<file> -DGX_NM=<nm> -P cmake/check_floor_calls.cmake
# GX_OBJECTS is a CMake file that sets GX_FLOOR_OBJECTS_<floor> to the
# objects of each floor that has any. Fails with one line per symbol a floor
# needs from a floor it may not call, naming the object that needs it.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/floors.cmake)

if(NOT GX_OBJECTS OR NOT GX_NM)
  message(FATAL_ERROR "check_floor_calls: GX_OBJECTS and GX_NM must be set")
endif()
include(${GX_OBJECTS})

# What each floor may call: itself, what it reaches, and the call up.
set(floors)
foreach(entry IN LISTS GX_FLOORS)
  gx_floor_entry("${entry}" name dir uses)
  gx_floor_reach(${name} reach)
  set(may_${name} ${name} ${reach})
  if(DEFINED GX_FLOOR_OBJECTS_${name})
    list(APPEND floors ${name})
  endif()
endforeach()
foreach(pair IN LISTS GX_FLOOR_CALLS_UP)
  string(REGEX REPLACE "[ \t]+" ";" pair "${pair}")
  list(GET pair 0 caller)
  list(GET pair 1 callee)
  list(APPEND may_${caller} ${callee})
endforeach()

# The symbols of each floor's objects: what they define (def_<symbol>: the
# floors that define it) and what they need (need_<floor>, with the first
# object that needs each symbol in from_<floor>_<symbol>). Weak undefined
# symbols ("w") are needed by no one.
foreach(floor IN LISTS floors)
  if(NOT GX_FLOOR_OBJECTS_${floor})
    continue()
  endif()
  execute_process(COMMAND ${GX_NM} -A -P -g ${GX_FLOOR_OBJECTS_${floor}}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_floor_calls: nm failed on the objects of ${floor}:\n${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(need_${floor})
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(.+): ([^ ]+) ([A-Za-z])")
      continue()
    endif()
    set(object "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    set(type "${CMAKE_MATCH_3}")
    if(type STREQUAL "U")
      if(NOT DEFINED "from_${floor}_${symbol}")
        set("from_${floor}_${symbol}" "${object}")
        list(APPEND need_${floor} "${symbol}")
      endif()
    elseif(NOT type STREQUAL "w")
      list(APPEND "def_${symbol}" ${floor})
    endif()
  endforeach()
endforeach()

find_program(GX_CXXFILT NAMES c++filt llvm-cxxfilt)
set(faults)
foreach(floor IN LISTS floors)
  foreach(symbol IN LISTS need_${floor})
    set(owners ${def_${symbol}})
    if(NOT owners)
      continue()  # outside the module
    endif()
    set(ok FALSE)
    foreach(owner IN LISTS owners)
      if(owner IN_LIST may_${floor})
        set(ok TRUE)
      endif()
    endforeach()
    if(ok)
      continue()
    endif()
    set(name "${symbol}")
    if(GX_CXXFILT)
      execute_process(COMMAND ${GX_CXXFILT} "${symbol}" OUTPUT_VARIABLE name
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    # The object by its source: .../gx_<floor>.dir/<source>.o
    string(REGEX REPLACE "^.*\\.dir/(\\./)?" "" object "${from_${floor}_${symbol}}")
    string(REGEX REPLACE "\\.o(bj)?$" "" object "${object}")
    list(JOIN owners ", " owned)
    list(APPEND faults "${object} (${floor}) calls ${name} (${owned})")
  endforeach()
endforeach()

gx_floor_faults(call ${faults})
list(LENGTH floors n)
message(STATUS "the objects of ${n} floors call down the floors")
