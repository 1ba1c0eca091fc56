# The module's floors and what each one calls. A file belongs to the floor
# with the longest folder that holds it (frame/util/x.h is on `util`, not
# `frame`). A file may include headers of its own floor and of the floors
# its floor reaches through the calls below (the floors it calls, the floors
# those call, and so on), never of another; the objects of a floor may call
# only what the same floors define, the one call up below aside. The checks:
# cmake/check_floors.cmake (includes, at every build) and
# cmake/check_floor_calls.cmake (the symbols the objects need, read with nm,
# in the layout tests). Outside the module: host/ (our kernel) includes
# platform/ only; app/ (the program) includes platform/ and host/; runner/
# (the grid runner, which links the module and sets its process-wide grid
# reference) includes platform/, host/, frame/ and engine/. tests/ and
# bench/ are not checked.
#
# Each entry: the floor's name (its object library is gx_<name>), its folder,
# then the floors whose code this floor's code calls: whatever links the
# floor links those too, and what they call in turn. Every floor is listed
# after the floors it calls. The code generator calls only data and tree
# (beside growth and pruning, not above them); the result tables call the
# pruning's figures and the code generator's texts. A floor whose folder
# holds no source yet keeps its place.
set(GX_FLOORS
  "platform  platform"
  "util      frame/util  platform"
  "frame     frame       util"
  "prob      prob        util"
  "rng       rng         prob util"
  "rnggen    rng/gen     rng"
  "tree      tree        util"
  "data      data        tree rng frame"
  "grow      grow        data prob"
  "prune     prune       grow"
  "codegen   codegen     data"
  "tables    tables      codegen prune"
  "engine    engine      tables"
)

# The one call up the floors, as "caller callee": the method selection of
# rng/ installs the generator modules of rng/gen/ by name. Their fillers are
# declared in rng/generators.h, so includes still point down; whatever links
# the random library links the modules too.
set(GX_FLOOR_CALLS_UP "rng rnggen")

# What lies outside the module, with the floors or folders it may include.
set(GX_FLOOR_HOST_MAY_INCLUDE platform host)
set(GX_FLOOR_APP_MAY_INCLUDE platform host app)
set(GX_FLOOR_RUNNER_MAY_INCLUDE platform host frame engine runner)
set(GX_FLOOR_OUTSIDE host app runner)

# Splits one entry into its name, folder and the floors it calls.
macro(gx_floor_entry entry name_var dir_var uses_var)
  string(REGEX REPLACE "[ \t]+" ";" _gx_fields "${entry}")
  list(POP_FRONT _gx_fields ${name_var} ${dir_var})
  set(${uses_var} ${_gx_fields})
endmacro()

# The floors that `name` reaches through its calls (itself not among them,
# unless a cycle led back to it).
function(gx_floor_reach name out)
  foreach(entry IN LISTS GX_FLOORS)
    gx_floor_entry("${entry}" floor dir uses)
    set(_gx_uses_${floor} ${uses})
  endforeach()
  set(reached)
  set(pending ${_gx_uses_${name}})
  while(pending)
    list(POP_FRONT pending floor)
    if(NOT floor IN_LIST reached)
      list(APPEND reached ${floor})
      list(APPEND pending ${_gx_uses_${floor}})
    endif()
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# Stops a check with its faults, one a line, after their count: "<n>
# <what>(s) point up or out of their floor". Returns when there are none.
function(gx_floor_faults what)
  if(ARGN)
    list(LENGTH ARGN n)
    list(JOIN ARGN "\n  " text)
    message(FATAL_ERROR
      "${n} ${what}(s) point up or out of their floor (cmake/floors.cmake):\n  ${text}")
  endif()
endfunction()
