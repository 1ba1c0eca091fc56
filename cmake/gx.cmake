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
  endif()
  add_compile_options(${GX_SAN_FLAGS})
  add_link_options(${GX_SAN_FLAGS})
endif()
if(GX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# One object library per module folder. Module code: hidden symbols, no
# thread-local storage, no static initialisers (kept by review and by the
# module's symbol test).
function(gx_subsystem name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(sources)
    add_library(gx_${name} OBJECT ${sources})
    target_include_directories(gx_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(gx_${name} PRIVATE ${GX_WARNINGS}
      -fvisibility=hidden -fvisibility-inlines-hidden -fno-threadsafe-statics)
    target_compile_definitions(gx_${name} PRIVATE GX_MODULE_BUILD=1)
  else()
    add_library(gx_${name} INTERFACE)
    target_include_directories(gx_${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# gx_add_test(NAME name SOURCES ... [LIBS ...] [LABELS label] [TIMEOUT s])
# One label per suite: the test discovery passes properties on as a flat list.
# One executable, its cases discovered by ctest.
function(gx_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main m)
  target_compile_options(${T_NAME} PRIVATE ${GX_WARNINGS})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    GX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
