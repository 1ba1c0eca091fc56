# Plants one include at a time in a small tree whose other includes all
# point down, and runs the floor check on it: the clean tree passes, every
# planted include fails it, and the failure names the file that holds it.
#   cmake -DGX_CHECK=<check_floors.cmake> -DGX_WORK=<scratch folder> -P planted.cmake
cmake_minimum_required(VERSION 3.25)

# A tree whose includes point down only: each file and what it includes.
set(clean_files
  "platform/kernel.h|"
  "platform/engine.h|platform/kernel.h"
  "frame/util/text.h|platform/kernel.h"
  "frame/util/text.cpp|frame/util/text.h"
  "frame/worker_pool.h|frame/util/text.h"
  "prob/normal.h|frame/util/text.h"
  "rng/stream.h|prob/normal.h"
  "rng/gen/philox.cpp|rng/stream.h"
  "tree/store.h|frame/util/text.h"
  "data/model.h|tree/store.h;frame/worker_pool.h;rng/stream.h"
  "grow/split.cpp|data/model.h;grow/split.h"
  "grow/split.h|"
  "codegen/code.cpp|data/model.h;tree/store.h"
  "engine/entry.cpp|grow/split.h;platform/engine.h"
  "host/kernel.cpp|platform/kernel.h;host/internal.h"
  "host/internal.h|"
  "app/main.cpp|platform/engine.h;host/internal.h;app/session.h"
  "app/session.h|"
  "frame/grid_ref.h|platform/kernel.h"
  "runner/rank.cpp|platform/engine.h;host/internal.h;frame/grid_ref.h;runner/rank.h"
  "runner/rank.h|"
)

# Each case: a file, the include planted in it, and why it is wrong.
set(cases
  "tree/store.h|data/model.h|up: tree sits below data"
  "frame/util/text.h|frame/worker_pool.h|up: frame/util sits below frame"
  "prob/normal.h|rng/stream.h|sideways: prob sits below rng"
  "rng/stream.h|rng/gen/philox.h|up: rng sits below rng/gen"
  "platform/engine.h|frame/util/text.h|up: platform is the bottom"
  "grow/split.cpp|engine/instance.h|up: engine is the top"
  "codegen/code.cpp|grow/split.h|sideways: the code generator sits beside growth"
  "grow/split.cpp|codegen/code.h|sideways: growth does not reach the code generator"
  "tree/store.h|frame/worker_pool.h|sideways: tree does not reach frame"
  "data/model.h|host/internal.h|out: the module never includes the host"
  "data/model.h|tests/support/memory_engine.h|out: no floor"
  "host/kernel.cpp|data/model.h|host includes platform only"
  "host/kernel.cpp|frame/engine_instance.h|host includes platform only"
  "app/main.cpp|grow/split.h|the program includes platform and host only"
  "runner/rank.cpp|data/model.h|the runner includes platform, host and frame only"
  "host/kernel.cpp|runner/rank.h|host includes platform only"
)

function(write_tree root planted_file planted_include)
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS clean_files)
    string(REPLACE "|" ";" fields "${entry}")
    list(POP_FRONT fields file)
    set(text "// ${file}\n")
    foreach(inc IN LISTS fields)
      if(inc)
        string(APPEND text "#include \"${inc}\"\n")
      endif()
    endforeach()
    if(file STREQUAL planted_file)
      string(APPEND text "  #  include \"${planted_include}\"  // planted\n")
    endif()
    file(WRITE ${root}/${file} "${text}")
  endforeach()
endfunction()

function(run_check root out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DGX_ROOT=${root} -P ${GX_CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

write_tree(${GX_WORK}/clean "" "")
run_check(${GX_WORK}/clean result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the clean tree fails the check:\n${text}")
endif()

set(missed)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  list(GET fields 2 why)
  string(MAKE_C_IDENTIFIER "${file}_${include}" name)
  write_tree(${GX_WORK}/${name} ${file} ${include})
  run_check(${GX_WORK}/${name} result text)
  string(FIND "${text}" "${file}" named)
  string(FIND "${text}" "1 include(s)" one)
  if(result EQUAL 0 OR named EQUAL -1 OR one EQUAL -1)
    list(APPEND missed "${file} including ${include} (${why}):\n${text}")
  endif()
endforeach()
if(missed)
  list(JOIN missed "\n" text)
  message(FATAL_ERROR "the check let planted includes pass:\n${text}")
endif()
list(LENGTH cases n)
message(STATUS "the clean tree passes; all ${n} planted includes fail the check")
