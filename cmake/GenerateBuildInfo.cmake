# Run at build time: writes the build information source with the current
# source revision, touching the output only when its text changes.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    set(revision "${revision}-dirty")
  endif()
endif()
set(text "// Generated at build time.\n#include \"tavric-app/build_info.h\"\n\nnamespace tavric_app {\nstd::string_view build_info_line() noexcept {\n  return \"tavric-app ${VERSION} (revision ${revision}, ${BUILD_TYPE})\";\n}\n}  // namespace tavric_app\n")
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
tavric_write_if_changed(${OUTPUT} "${text}")
