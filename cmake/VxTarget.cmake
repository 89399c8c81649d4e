# Our own code builds with warnings as errors; third-party headers are included as SYSTEM.
function(vx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Werror)
  # GCC 12 at -O2 (more so with sanitizers) reports out-of-bounds copies inside libstdc++'s
  # vector insert and uninitialised members of engaged optionals that cannot happen; the
  # ASan and UBSan builds check real bounds and reads instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
      -Wno-stringop-overread -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# vx_library(name SOURCES ... DEPS ...): one library target per package, public headers in include/.
function(vx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vx_warnings(${name})
endfunction()

# Test sources are compiled in bundles: one translation unit includes several test files, so
# the test framework's headers and templates are compiled once per bundle instead of once per
# file (on two cores that is the larger part of a build from scratch). VX_TEST_BUNDLE_SIZE=1
# compiles each test file on its own. Bundles include their files by a path relative to the
# bundle, so the compiler cache serves clones in other folders as well.
set(VX_TEST_BUNDLE_SIZE 8 CACHE STRING "Test source files compiled together in one translation unit")
# Extra options for the test programs' own code only, after the build type's: the test command
# builds them at a lower optimisation level than the libraries they test (-O1, -O0 with the
# sanitizers), which halves their compile time; the code under test keeps the build's level.
set(VX_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the test programs' own sources")

# vx_test_bundles(OUT name sources...): the bundle files for a test target's sources.
function(vx_test_bundles out name)
  if(VX_TEST_BUNDLE_SIZE LESS_EQUAL 1)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${name}_bundles")
  set(bundles "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS ARGN)
    get_filename_component(absolute "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${dir}" "${absolute}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    list(LENGTH ARGN total)
    math(EXPR seen "${index} * ${VX_TEST_BUNDLE_SIZE} + ${count}")
    if(count EQUAL VX_TEST_BUNDLE_SIZE OR seen EQUAL total)
      set(bundle "${dir}/bundle_${index}.cpp")
      file(CONFIGURE OUTPUT "${bundle}" CONTENT "// Generated: test files compiled as one unit.\n${content}")
      list(APPEND bundles "${bundle}")
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${bundles} PARENT_SCOPE)
endfunction()

# vx_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest.
function(vx_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  vx_test_bundles(sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vx_warnings(${name})
  target_compile_options(${name} PRIVATE ${VX_TEST_COMPILE_OPTIONS})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# vx_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target, built only with VX_BUILD_FUZZERS.
function(vx_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VX_BUILD_FUZZERS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
