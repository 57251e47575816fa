# With QM_FUZZ_COVERAGE the libraries carry libFuzzer's coverage counters, so
# fuzz targets built in the same tree are guided through them. The test
# programs' own files go without: they are a third of the build and the
# instrumentation adds a third to each file's compile time.
function(qm_fuzz_coverage target)
  if(QM_FUZZ_COVERAGE)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers nearly every source of ours includes, parsed once instead of
# once per file when QM_PRECOMPILE_HEADERS is on. Two headers are precompiled
# in all, one for the libraries and programs and one, with the test framework
# whose templates weigh most in a test's compile time, for the test programs;
# every target reuses one of them. For that, every target is compiled with the
# same options (-pthread, which the GLib and GTK flags bring, is given to all).
set(QM_COMMON_HEADERS <algorithm> <chrono> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <utility> <vector>
    <nlohmann/json.hpp>)
if(QM_PRECOMPILE_HEADERS)
  add_compile_options(-pthread)
  add_library(qm_precompiled_common STATIC ${PROJECT_SOURCE_DIR}/cmake/Precompiled.cpp)
  target_link_libraries(qm_precompiled_common PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(qm_precompiled_common PRIVATE ${QM_COMMON_HEADERS})
  qm_fuzz_coverage(qm_precompiled_common)
  if(QM_BUILD_TESTS)
    add_library(qm_precompiled_tests STATIC ${PROJECT_SOURCE_DIR}/cmake/Precompiled.cpp)
    target_link_libraries(qm_precompiled_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest
                          GTest::gmock)
    target_precompile_headers(qm_precompiled_tests PRIVATE ${QM_COMMON_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endif()

# With clang, each precompiled header also carries the code of its inline
# functions and of the templates it instantiates, compiled once into an object
# of its own that the targets reusing it link, instead of once in every file
# that uses them: a fifth off the sanitizer build, where the test
# framework's and the JSON library's code would otherwise be compiled again in
# every file.
#   qm_precompiled_code(PCH_TARGET)  makes PCH_TARGET_code
function(qm_precompiled_code pch_target)
  target_compile_options(${pch_target} PRIVATE -Xclang -fmodules-codegen)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${pch_target}.dir)
  set(object ${dir}/cmake_pch_code.o)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<TARGET_PROPERTY:${pch_target},COMPILE_OPTIONS>"
            -c ${dir}/cmake_pch.hxx.pch -o ${object}
    DEPENDS ${pch_target} COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Compiling the code of ${pch_target}'s precompiled header")
  add_library(${pch_target}_code STATIC ${object})
  set_target_properties(${pch_target}_code PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# A fifth less compile time for the test build (scripts/test turns it on); clang only.
option(QM_PRECOMPILED_CODE
  "With QM_PRECOMPILE_HEADERS and clang, compile the headers' inline code once" OFF)
if(QM_PRECOMPILE_HEADERS AND QM_PRECOMPILED_CODE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QM_PRECOMPILED_CODE needs clang")
  endif()
  # That object holds every inline function of the headers, some of which call
  # what no library of the machine defines (the test framework's char8_t
  # printers): the linker keeps only what a program uses.
  # Programs that export their symbols for the toolkit's lookups do not export
  # those.
  add_link_options(-Wl,--gc-sections
    -Wl,--exclude-libs,libqm_precompiled_common_code.a:libqm_precompiled_tests_code.a)
  qm_precompiled_code(qm_precompiled_common)
  if(QM_BUILD_TESTS)
    qm_precompiled_code(qm_precompiled_tests)
    target_link_libraries(qm_precompiled_tests_code PUBLIC GTest::gmock GTest::gtest)
  endif()
endif()

#   qm_precompile(TARGET [TESTS])
function(qm_precompile target)
  cmake_parse_arguments(QP "TESTS" "" "" ${ARGN})
  if(NOT QM_PRECOMPILE_HEADERS)
    return()
  endif()
  if(QP_TESTS)
    set(pch_target qm_precompiled_tests)
  else()
    set(pch_target qm_precompiled_common)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
  if(QM_PRECOMPILE_HEADERS AND QM_PRECOMPILED_CODE)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} PUBLIC ${pch_target}_code)
    else()
      target_link_libraries(${target} PRIVATE ${pch_target}_code)
    endif()
  endif()
endfunction()

# One library target per source folder. Sources are the folder's *.cpp files;
# files ending in Test.cpp are its unit tests and go into one test program.
#
#   qm_library(NAME qm_base DIR base RECURSE DEPS nlohmann_json::nlohmann_json ...)
#   qm_library(NAME qm_core DIR daemon/core DEPS qm_base TEST_DEPS qm_platform_fakes)
#
# EXCLUDE names subfolders (relative to DIR) that a RECURSE library leaves to
# a library of their own.
function(qm_library)
  cmake_parse_arguments(QL "RECURSE" "NAME;DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${QL_DIR})
  if(QL_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  foreach(sub ${QL_EXCLUDE})
    list(FILTER all EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  set(sources ${all})
  set(tests ${all})
  list(FILTER sources EXCLUDE REGEX "Test\\.cpp$")
  # A program's entry point is built by its own executable target.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER tests INCLUDE REGEX "Test\\.cpp$")
  if(sources)
    add_library(${QL_NAME} STATIC ${sources})
    target_include_directories(${QL_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${QL_NAME} PUBLIC ${QL_DEPS})
    qm_fuzz_coverage(${QL_NAME})
    qm_precompile(${QL_NAME})
  else()
    add_library(${QL_NAME} INTERFACE)
    target_include_directories(${QL_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${QL_NAME} INTERFACE ${QL_DEPS})
  endif()
  if(QM_BUILD_TESTS AND tests)
    add_executable(${QL_NAME}_tests ${tests})
    target_link_libraries(${QL_NAME}_tests PRIVATE ${QL_NAME} ${QL_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    qm_precompile(${QL_NAME}_tests TESTS)
    gtest_discover_tests(${QL_NAME}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()
