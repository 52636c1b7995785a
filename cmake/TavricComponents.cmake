# Helpers that declare the project's libraries, programs, tests, benchmarks and
# fuzz targets. A component library is the .cpp files of the folders it names;
# the *_test.cpp files beside them become one test executable per library.
# Files ending in _bench.cpp, _fuzz.cpp and _main.cpp belong to benchmarks,
# fuzz targets and programs, not to the library.

# Adds every immediate subfolder of DIR that has a CMakeLists.txt.
function(tavric_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child MATCHES "^(\\.|build|node_modules|cmake$)")
      continue()
    endif()
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Adds the named subfolders, lowest stage first. A stage's code may include
# only its own headers and those of the stages before it; every subfolder
# with a CMakeLists.txt is one of them. scripts/check_includes.py holds the
# tree to both.
function(tavric_stages)
  foreach(stage IN LISTS ARGN)
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/${stage})
  endforeach()
endfunction()

function(_tavric_collect out_sources out_tests)
  set(sources)
  set(tests)
  foreach(d IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      elseif(NOT f MATCHES "_(bench|fuzz|main)\\.cpp$")
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  set(${out_sources} ${sources} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()

function(_tavric_warnings target)
  target_compile_options(${target} PRIVATE ${TAVRIC_WARNINGS})
endfunction()

# Unity batches of our own (TAVRIC_UNITY_BUILD): like CMake's, eight sources a
# batch in the order they were found, but each batch includes its sources by
# their path from the repository root ("host/x/y.cpp"), not by absolute path, so
# the batch files of two clones are the same bytes and the compiler cache's
# direct mode hits across clones. Sources marked SKIP_UNITY_BUILD_INCLUSION,
# those with compile flags of their own, and generated ones compile on their
# own. Runs at the end of the folder's CMakeLists (deferred), so marks set
# after tavric_library count.
set(TAVRIC_UNITY_BATCH_SIZE 8 CACHE STRING "Sources a unity batch holds (TAVRIC_UNITY_BUILD)")

function(_tavric_unity target)
  get_target_property(sources ${target} SOURCES)
  set(batch)
  set(index 0)
  set(batches)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(skip ${path} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${path} GENERATED)
    # A source with flags of its own (e.g. -mavx2) cannot share a batch.
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(own ${path} ${prop})
      if(own)
        set(skip ON)
      endif()
    endforeach()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    if(skip OR generated OR NOT path MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\.")
      continue()
    endif()
    list(APPEND batch ${rel})
    list(LENGTH batch size)
    if(size EQUAL TAVRIC_UNITY_BATCH_SIZE)
      list(JOIN batch "|" joined)
      list(APPEND batches "${joined}")
      set(batch)
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "|" joined)
    list(APPEND batches "${joined}")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity)
  foreach(files IN LISTS batches)
    # Each batch was stored as one item, its members joined by '|'.
    string(REPLACE "|" ";" files "${files}")
    set(content "/* Unity batch of ${target}, written by cmake/TavricComponents.cmake. */\n")
    foreach(rel IN LISTS files)
      string(APPEND content "#include \"${rel}\"\n")
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${rel} PROPERTIES HEADER_FILE_ONLY ON)
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/unity_${index}.cxx CONTENT "${content}" @ONLY)
    target_sources(${target} PRIVATE ${dir}/unity_${index}.cxx)
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

function(_tavric_unity_later target)
  if(TAVRIC_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavric_unity [[${target}]])")
  endif()
endfunction()

# Precompiled standard library headers (TAVRIC_PCH): one precompiled header for
# every library and one for every test program, each built once by a target of
# its own and reused by the others (REUSE_FROM), since most libraries are a
# single unity batch and a header of their own would cost what it saves. The
# two differ only in code model (a library's -fPIC, a program's -fPIE), which a
# precompiled header must match; their sources are all C++ (*.cpp). The set is
# the standard headers the tree includes most, but <filesystem>: it brings
# std::quoted, which argument-dependent lookup then prefers, for a
# std::string, to the quoted(std::string_view) helpers some sources define.
# GoogleTest stays out (it saved nothing measurable in a test object). A
# source missing one of these includes still compiles here, so the builds that
# check includes (ci-gcc-o2, clang-tidy's) keep this off.
option(TAVRIC_PCH "Precompile the most used standard headers once for the libraries and once for the tests" OFF)
set(TAVRIC_PCH_HEADERS
    <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <condition_variable> <cstddef> <cstdint>
    <cstdio> <cstdlib> <cstring> <deque> <expected> <fstream> <functional> <limits> <map> <memory>
    <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread> <tuple>
    <type_traits> <unordered_map> <utility> <variant> <vector>)

if(TAVRIC_PCH)
  set(_tavric_pch_dir ${PROJECT_BINARY_DIR}/tavric_pch)
  # A precompiled header holds the thread model it was built with, and the
  # libraries found through pkg-config (GTK, libnice, RE2) bring -pthread: every
  # user of the shared headers compiles with it (glibc's threads need nothing
  # more; it only defines _REENTRANT). With CMake's default, clang instantiates
  # the headers' templates once in the precompiled header instead of in every
  # object; -fno-pch-timestamp keeps the header's mtime out of it, so one
  # restored from the compiler cache into a fresh build folder still loads and
  # the objects built on it still hit.
  set(_tavric_pch_options -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND _tavric_pch_options "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  set(_tavric_pch_producers tavric_pch_lib)
  file(CONFIGURE OUTPUT ${_tavric_pch_dir}/lib.cpp
       CONTENT "// Builds the libraries' precompiled header (cmake/TavricComponents.cmake).\n")
  add_library(tavric_pch_lib STATIC ${_tavric_pch_dir}/lib.cpp)
  if(TAVRIC_BUILD_TESTS)
    list(APPEND _tavric_pch_producers tavric_pch_test)
    file(CONFIGURE OUTPUT ${_tavric_pch_dir}/test.cpp
         CONTENT "// Builds the test programs' precompiled header (cmake/TavricComponents.cmake).\nint main() { return 0; }\n")
    add_executable(tavric_pch_test ${_tavric_pch_dir}/test.cpp)
  endif()
  foreach(producer IN LISTS _tavric_pch_producers)
    target_compile_options(${producer} PRIVATE ${TAVRIC_WARNINGS} ${_tavric_pch_options})
    target_precompile_headers(${producer} PRIVATE ${TAVRIC_PCH_HEADERS})
  endforeach()
endif()

# Gives TARGET the shared precompiled header of its kind (lib or test), unless
# it compiles with another symbol visibility, which the header would not
# match. A source with flags of its own (e.g. -mavx2) compiles without it. Runs
# deferred, at the end of the folder's CMakeLists, like the unity batches, so
# properties set after tavric_library count.
function(_tavric_pch_apply target kind)
  get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
  get_target_property(inlines_hidden ${target} VISIBILITY_INLINES_HIDDEN)
  if(visibility OR inlines_hidden)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tavric_pch_${kind})
  target_compile_options(${target} PRIVATE ${_tavric_pch_options})
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(prop COMPILE_OPTIONS COMPILE_FLAGS)
      get_source_file_property(own ${path} ${prop})
      if(own)
        set_source_files_properties(${path} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(_tavric_pch target kind own_headers)
  if(own_headers)
    target_precompile_headers(${target} PRIVATE ${own_headers})
  elseif(TAVRIC_PCH)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavric_pch_apply [[${target}]] ${kind})")
  endif()
endfunction()

# A hung unit test fails its suite on its own, with its name, long before CI's
# limit for the whole run. The longest sound ones (thousands of SCTP messages,
# 200 killed writers, 100 concurrent QUIC streams) have taken up to 160 s under
# the sanitizers on a loaded machine, and the longest suite about 50 s under
# ThreadSanitizer, so ten minutes leaves a slower one room.
set(TAVRIC_TEST_TIMEOUT 600 CACHE STRING "Seconds each unit test suite may run before ctest fails it")

# tavric_test_path(<out> <path>): <path> as a test built in this folder names it, relative
# to the folder ctest runs the test in (this folder's build folder, see
# _tavric_test_suites). A path a test is compiled with must not hold the checkout's own folder: the
# compiler cache keys on the command line, so every clean clone would compile such a test
# again. A build output is named by a generator expression, so it goes relative at
# generation: $<PATH:RELATIVE_PATH,$<TARGET_FILE:t>,${CMAKE_CURRENT_BINARY_DIR}>.
function(tavric_test_path out path)
  file(RELATIVE_PATH rel "${CMAKE_CURRENT_BINARY_DIR}" "${path}")
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# tavric_library(<name>
#   [DIRS <folder>...]        folders (relative to this CMakeLists) whose .cpp form the library; default "."
#   [DEPS <target>...]        public dependencies
#   [PRIVATE_DEPS <target>...]
#   [TEST_DEPS <target>...]   extra dependencies of the test executable
#   [TEST_DATA_DIR <path>]    exported to tests as TAVRIC_TEST_DATA_DIR (see tavric_test_path)
#   [PCH <header>...]         precompiled headers of their own for the library and its tests
#                             (without it, TAVRIC_PCH's shared ones)
#   [SUITE_COSTS <suite> <seconds>...]  the seconds of the program's longest test suites, as their COST
#                             (see _tavric_test_suites)
#   [OWNS_THREADS]            the library starts or serves threads of its own: its test
#                             also runs under ThreadSanitizer (see tavric_write_tsan_targets)
#   [SHARED_ACROSS_THREADS])  the library starts no thread, but callers on several threads use
#                             its objects at once (and its tests do so): its test runs under
#                             ThreadSanitizer too
# Test programs link as fixed-address executables: each test suite runs in a
# process of its own, and a position-independent test program spends most of a short
# test's time applying its millions of relative relocations (the sanitizers'
# per-check data) and faulting in the pages they write. The libraries stay
# position-independent; what ships links as before. ThreadSanitizer's
# runtime keeps the default.
function(_tavric_test_link target)
  if(NOT TAVRIC_SANITIZE STREQUAL "thread")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# _tavric_test_suites(<test program> <property> <value>...): ctest runs the program one test
# suite a process (see cmake/TavricGtestSuites.cmake), each suite a ctest test named after the
# program and the suite ("platform_env.SwitchesTest") and given the properties; the suites are
# listed when ctest starts, from the program as built. <costs> is a list of suite names and seconds
# ("GroupConcurrency;40"), given as each such suite's COST: ctest starts the tests of highest COST first, so
# the longest suites of a fresh tree (which has no times of its own yet) start at the beginning of the pass
# instead of forming its tail. A name the program does not hold is passed over.
function(_tavric_test_suites target costs)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(props "${ARGN}")
  string(REGEX REPLACE "_test$" "" program "${target}")
  set(cost_lines "")
  while(costs)
    list(POP_FRONT costs suite seconds)
    string(APPEND cost_lines "  set_tests_properties([==[${program}.${suite}]==] PROPERTIES COST ${seconds})\n")
  endwhile()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
  set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(TEST_PROPERTIES [==[${props}]==])
  set(CTEST_FILE [==[${ctest_file}]==])
  set(DISCOVERY_TIMEOUT 60)
  include([==[${PROJECT_SOURCE_DIR}/cmake/TavricGtestSuites.cmake]==])
  include([==[${ctest_file}]==])
${cost_lines}else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

function(tavric_library name)
  cmake_parse_arguments(ARG "OWNS_THREADS;SHARED_ACROSS_THREADS" "TEST_DATA_DIR" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;SUITE_COSTS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  _tavric_collect(sources tests ${ARG_DIRS})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    _tavric_warnings(${name})
    _tavric_pch(${name} lib "${ARG_PCH}")
    _tavric_unity_later(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(TAVRIC_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    _tavric_warnings(${name}_test)
    _tavric_test_link(${name}_test)
    if(ARG_TEST_DATA_DIR)
      tavric_test_path(data_dir "${ARG_TEST_DATA_DIR}")
      target_compile_definitions(${name}_test PRIVATE TAVRIC_TEST_DATA_DIR="${data_dir}")
    endif()
    _tavric_pch(${name}_test test "${ARG_PCH}")
    _tavric_unity_later(${name}_test)
    set(env_props)
    if(TAVRIC_SANITIZE STREQUAL "thread")
      # Options separated by colons: the property's value must hold no space.
      set(env_props ENVIRONMENT
          "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp")
    endif()
    _tavric_test_suites(${name}_test "${ARG_SUITE_COSTS}" LABELS ${name} TIMEOUT ${TAVRIC_TEST_TIMEOUT} ${env_props})
    if(ARG_OWNS_THREADS OR ARG_SHARED_ACROSS_THREADS)
      set_property(GLOBAL APPEND PROPERTY TAVRIC_TSAN_TARGETS ${name}_test)
    endif()
  endif()
endfunction()

# Writes <build>/tsan-targets.txt: the test executables of the libraries
# declared OWNS_THREADS or SHARED_ACROSS_THREADS, one a line. scripts/test.sh builds and runs them under
# ThreadSanitizer; each one's tests carry the library's name as their label.
function(tavric_write_tsan_targets)
  get_property(targets GLOBAL PROPERTY TAVRIC_TSAN_TARGETS)
  list(SORT targets)
  list(JOIN targets "\n" lines)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tsan-targets.txt CONTENT "${lines}\n")
endfunction()

# tavric_program(<name> SOURCES <file>... [DEPS <target>...] [OUTPUT_NAME <name>])
function(tavric_program name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  _tavric_warnings(${name})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# tavric_benchmark(<name> SOURCES <file>... [DEPS <target>...])
# Benchmarks are run by hand or by a script (scripts/crypto_bench.sh,
# bench/http/compare.sh), never as tests.
function(tavric_benchmark name)
  if(NOT TAVRIC_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  _tavric_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# tavric_fuzzer(<name> SOURCES <file>... [DEPS <target>...] [CORPUS <folder>])
# Built only in the fuzz preset (clang with libFuzzer). CI runs each target
# briefly over its seed corpus: see scripts/fuzz.sh.
function(tavric_fuzzer name)
  if(NOT TAVRIC_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _tavric_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(ARG_CORPUS)
    set_property(GLOBAL APPEND PROPERTY TAVRIC_FUZZERS "${name}=${ARG_CORPUS}")
  endif()
endfunction()
