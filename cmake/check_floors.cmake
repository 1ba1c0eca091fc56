# Checks that every include of the module, the host and the program points
# down the floors of cmake/floors.cmake. Run as a script:
#   cmake -DGX_ROOT=<tree> [-DGX_STAMP=<file>] -P cmake/check_floors.cmake
# Fails with one line per include that points up, sideways out of the module
# (into host/, app/ or tests/) or at no floor at all; writes the stamp file
# when the tree passes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/floors.cmake)

if(NOT GX_ROOT)
  message(FATAL_ERROR "check_floors: GX_ROOT is not set")
endif()

# The zones: every floor, then the folders outside the module. A floor may
# include itself and the floors it reaches through its calls.
set(zones)
set(zone_dirs)
foreach(entry IN LISTS GX_FLOORS)
  gx_floor_entry("${entry}" name dir uses)
  list(APPEND zones ${name})
  list(APPEND zone_dirs ${dir})
  gx_floor_reach(${name} reach)
  set(reach_${name} ${name} ${reach})
endforeach()
list(APPEND zones ${GX_FLOOR_OUTSIDE})
list(APPEND zone_dirs ${GX_FLOOR_OUTSIDE})

# The zone of a path (relative to the root), by the longest folder that
# holds it; empty when none does.
function(zone_of path out)
  set(best "")
  set(best_length 0)
  set(i 0)
  foreach(dir IN LISTS zone_dirs)
    string(LENGTH "${dir}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${dir}/" AND n GREATER best_length)
      list(GET zones ${i} best)
      set(best_length ${n})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# May a file of zone `from` include a header of zone `to`?
function(may_include from to out)
  set(ok FALSE)
  if(from IN_LIST GX_FLOOR_OUTSIDE)
    string(TOUPPER "${from}" upper)
    if(to IN_LIST GX_FLOOR_${upper}_MAY_INCLUDE)
      set(ok TRUE)
    endif()
  elseif(to IN_LIST reach_${from})
    set(ok TRUE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

set(files)
foreach(dir IN LISTS zone_dirs)
  file(GLOB_RECURSE found RELATIVE ${GX_ROOT}
    ${GX_ROOT}/${dir}/*.h ${GX_ROOT}/${dir}/*.hpp ${GX_ROOT}/${dir}/*.cpp ${GX_ROOT}/${dir}/*.inc)
  list(APPEND files ${found})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

set(faults)
foreach(file IN LISTS files)
  zone_of("${file}" from)
  file(STRINGS ${GX_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${line}")
    # A bare name is a file beside the one that includes it.
    if(NOT target MATCHES "/")
      get_filename_component(here "${file}" DIRECTORY)
      set(target "${here}/${target}")
    endif()
    zone_of("${target}" to)
    may_include(${from} "${to}" ok)
    if(NOT ok)
      if(to STREQUAL "")
        set(to "no floor")
      endif()
      list(APPEND faults "${file} (${from}) includes \"${target}\" (${to})")
    endif()
  endforeach()
endforeach()

gx_floor_faults(include ${faults})
if(GX_STAMP)
  file(TOUCH ${GX_STAMP})
endif()
