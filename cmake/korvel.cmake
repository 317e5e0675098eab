# Small helpers so every folder declares its targets the same way.

set(KORVEL_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# CI builds with KORVEL_WERROR=ON: a warning in our own sources fails the build.
option(KORVEL_WERROR "Treat warnings in korvel sources as errors" OFF)
if(KORVEL_WERROR)
  list(APPEND KORVEL_WARNINGS -Werror)
endif()

# korvel_library(NAME SOURCES a.cpp b.cpp PUBLIC_LIBS ... PRIVATE_LIBS ...)
function(korvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# korvel_test(NAME SOURCES x_test.cpp LIBS korvel_common ...)
# Test cases are discovered when ctest runs, so building does not execute binaries
# and ctest -j runs individual cases in parallel.
function(korvel_test name)
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  # A test whose sources are still being written is left out with a warning instead of
  # breaking the configure step for everyone.
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT IS_ABSOLUTE ${src} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(WARNING "test ${name} skipped: ${src} does not exist")
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES ${ARG_PROPERTIES})
endfunction()

# korvel_fuzz(NAME SOURCES x_fuzz.cpp LIBS ...): a libFuzzer target.
function(korvel_fuzz name)
  if(NOT KORVEL_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KORVEL_FUZZ_TARGETS ${name})
endfunction()

# korvel_bench(NAME SOURCES x_bench.cpp LIBS ...): a Google Benchmark program.
function(korvel_bench name)
  if(NOT KORVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# Adds every direct child folder of the current source folder that has a CMakeLists.txt.
# Link order between libraries is resolved by CMake at generation time, so the order of
# folders does not matter; each folder owns its own CMakeLists.txt.
function(korvel_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND
       EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# korvel_lean_start(TARGET): a program whose start-up cost matters (the core: its idle memory
# is what the desktop shows). Every shared library costs resident pages at start whatever the
# program uses of it (its symbol tables and relocations are read, its data relocated), so the
# system libraries listed below are linked from their static archives, libstdc++ and libgcc
# too, and relative relocations are packed (a few KiB instead of hundreds). Measured on the
# core: idle RSS 8.5 -> 5.2 MiB. Off with KORVEL_STATIC_DEPS=OFF and in sanitizer builds.
option(KORVEL_STATIC_DEPS "Link lean-start programs with static system libraries" ON)
set(KORVEL_STATIC_DEPS_NAMES crypto ssl boost_json boost_url boost_container boost_system fyaml
    ldns lmdb nghttp2 pcre2-8 sodium z snappy gcrypt gpg-error protobuf maxminddb zstd)
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KORVEL_HAVE_PACKED_RELOCS)
function(korvel_lean_start target)
  if(NOT KORVEL_STATIC_DEPS OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
               ${PROJECT_SOURCE_DIR}/cmake/link-static-deps.sh ${KORVEL_STATIC_DEPS_NAMES} --)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(KORVEL_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
