# Compiler launcher, warnings and sanitizer flags shared by every target.

find_program(TAVRIC_CCACHE ccache)
if(TAVRIC_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${TAVRIC_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVRIC_CCACHE})
endif()

set(TAVRIC_SANITIZE "" CACHE STRING
    "Sanitizers for the whole build: address;undefined, thread, fuzzer, or address;undefined;fuzzer")
option(TAVRIC_UNITY_BUILD "Compile each library and test in unity batches (cmake/TavricComponents.cmake)" OFF)
set(TAVRIC_LINKER "" CACHE STRING "Linker for -fuse-ld (lld, mold, gold); empty keeps the compiler's default")

# Warnings are errors in our own code only; third-party headers come in as
# system includes and stay quiet.
set(TAVRIC_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps inside std::string at -O2/-O3 (GCC bug 105329).
  list(APPEND TAVRIC_WARNINGS -Wno-restrict)
  # ...and reads of an empty std::optional's payload through std::variant
  # copies as "maybe uninitialized" at -O3; clang's builds keep the check.
  list(APPEND TAVRIC_WARNINGS -Wno-maybe-uninitialized)
  # ...and sees a coroutine frame's inlined vector freed at an offset into the
  # frame ("free-nonheap-object"); clang's builds keep the check.
  list(APPEND TAVRIC_WARNINGS -Wno-free-nonheap-object)
  # ...and takes GoogleTest's assertion macros after a bare `if` for an
  # ambiguous `else` (they expand to a guarded switch); clang keeps the check.
  list(APPEND TAVRIC_WARNINGS -Wno-dangling-else)
  # ...and counts members a designated initializer leaves to their default
  # member initializers as missing; clang keeps the check for positional ones.
  list(APPEND TAVRIC_WARNINGS -Wno-missing-field-initializers)
  # ...and, in unity builds, takes every .cpp of a batch for a header, so a class
  # of one .cpp with a member of an anonymous-namespace type "uses the anonymous
  # namespace"; the plain builds and clang keep the check.
  if(TAVRIC_UNITY_BUILD)
    list(APPEND TAVRIC_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards <expected> behind the C++20 concepts level, which clang
  # implements but does not yet advertise; the fuzz build needs std::expected.
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

if(TAVRIC_SANITIZE STREQUAL "address;undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ checks every pointer use for null and for alignment in one check
    # (either switch alone keeps it), with its own static data at each: on in
    # the libraries and programs it cost a tenth more compile CPU and took the
    # ci tree's programs from 19 to 45 GiB, more than a CI machine's disk
    # holds beside the other trees. AddressSanitizer still stops at a null
    # dereference; clang checks both, cheaply, in the fuzz build (the parsers
    # it drives) and in the ThreadSanitizer build (the libraries that own or
    # share threads).
    add_compile_options(-fno-sanitize=null,alignment)
  endif()
elseif(TAVRIC_SANITIZE STREQUAL "address;undefined;fuzzer")
  # One clang build for both the tests and the fuzz targets: every library
  # carries libFuzzer's coverage hooks (the sanitizer runtime answers them in
  # plain test programs), and only the fuzz targets link libFuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRIC_SANITIZE STREQUAL "thread")
  # With UBSan's null and alignment checks, which the g++ build leaves out.
  add_compile_options(-fsanitize=thread,null,alignment -fno-sanitize-recover=null,alignment -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread,null,alignment)
elseif(TAVRIC_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRIC_SANITIZE)
  message(FATAL_ERROR "TAVRIC_SANITIZE: unknown value '${TAVRIC_SANITIZE}'")
endif()

# Paths in objects and in __FILE__ relative to the checkout, so two clones make
# the same objects and share the compiler cache (with CCACHE_BASEDIR).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

if(TAVRIC_LINKER)
  add_link_options(-fuse-ld=${TAVRIC_LINKER})
endif()

# The sanitizer builds' test programs are most of a CI tree on disk, a third of
# each of them debug sections. Compressed at link time (zlib; gdb, addr2line and
# llvm-symbolizer read it, so sanitizer reports still name file and line), those
# sections take about a quarter of their space and a program about 30 % less;
# objects stay plain, so the compiler cache and the linker's input are unchanged.
option(TAVRIC_COMPRESS_DEBUG "Compress the debug sections of linked programs and shared libraries (zlib)" OFF)
if(TAVRIC_COMPRESS_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Static libraries as thin archives: each names its objects in place instead of
# holding a second copy of them, which halves a build tree's objects on disk
# (CI keeps the sanitizer, thread and fuzz builds side by side). Both GNU ar and
# llvm-ar read the flag, and every linker we use reads the result.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
