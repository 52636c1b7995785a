# Run at build time: writes a source defining the lowercase SHA-256 of the
# concatenated text of each list of sources (one path a line in CAPTURE_LIST
# and RECORDER_LIST, taken in path order), touching it only when it changes.
function(_digest_of list_file out_var)
  file(STRINGS ${list_file} paths)
  list(SORT paths)
  set(text "")
  foreach(path IN LISTS paths)
    file(READ ${path} body)
    string(APPEND text "${body}")
  endforeach()
  string(SHA256 digest "${text}")
  set(${out_var} ${digest} PARENT_SCOPE)
endfunction()

_digest_of(${CAPTURE_LIST} capture)
_digest_of(${RECORDER_LIST} recorder)
set(text "// Generated at build time.\n#include \"host/capture/capture_mac/source_recorder_worker.h\"\n\nnamespace tavric_host::capture_mac::source_recorder {\nconst char* capture_source_sha256() noexcept { return \"${capture}\"; }\nconst char* recorder_source_sha256() noexcept { return \"${recorder}\"; }\n}  // namespace tavric_host::capture_mac::source_recorder\n")
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
tavric_write_if_changed(${OUTPUT} "${text}")
