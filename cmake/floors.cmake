# The module's floors, bottom to top. A file may include headers of its own
# floor and of the floors listed above it here (lower floors), never of a
# floor listed below it (a higher one). A file belongs to the floor with the
# longest folder that holds it (frame/util/x.h is on `util`, not `frame`).
# Outside the module: host/ (our kernel) includes platform/ only; app/ (the
# program) includes platform/ and host/; runner/ (the grid runner, which
# links the module and sets its process-wide grid reference) includes
# platform/, host/, frame/ and engine/. tests/ and bench/ are not checked.
#
# Each entry: the floor's name (its object library is gx_<name>), its folder,
# then the floors whose code this floor's code calls: whatever links the
# floor links those too, and what they call in turn. A floor whose folder
# holds no source yet keeps its place in the order.
set(GX_FLOORS
  "platform  platform"
  "util      frame/util"
  "frame     frame       util"
  "prob      prob"
  "rng       rng         prob util"
  "rnggen    rng/gen     rng"
  "tree      tree        util"
  "data      data        tree rng frame"
  "grow      grow        data prob"
  "prune     prune       grow"
  "codegen   codegen     prune"
  "tables    tables      codegen"
  "engine    engine      tables"
)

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
