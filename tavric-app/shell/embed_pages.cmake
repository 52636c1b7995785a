# Builds the shell's page table source: every page of the ui folder
# compressed with Brotli, the tray icon and the default window icon as they are.
# A page built from sources (the host window's bundled script) is read from
# BUNDLE_DIR instead of the ui folder.
#   cmake -DUI_DIR=... -DBUNDLE_DIR=... -DTRAY_ICON=... -DWINDOW_ICON=... -DBROTLI=... -DOUTPUT=... -P embed_pages.cmake
set(pages
  "host.html|text/html"
  "host-ui.js|text/javascript|bundle"
  "host-ui.css|text/css"
  "app-icon.png|image/png"
  "update.html|text/html"
  "update-ui.js|text/javascript"
  "index.html|text/html")

function(bytes_of file out_var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

set(text "// Generated from the ui folder at build time; do not edit.\n#include \"tavric-app/shell/embedded.h\"\n\n")
string(APPEND text "namespace tavric_app::shell::embedded {\n\nnamespace {\n")
set(index 0)
set(entries "")
foreach(entry IN LISTS pages)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  set(from "${UI_DIR}")
  list(LENGTH parts fields)
  if(fields GREATER 2)
    set(from "${BUNDLE_DIR}")
  endif()
  set(compressed "${OUTPUT}.${index}.br")
  execute_process(COMMAND "${BROTLI}" -c -q 11 -- "${from}/${name}" OUTPUT_FILE "${compressed}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${from}/${name}")
  endif()
  bytes_of("${compressed}" body)
  file(REMOVE "${compressed}")
  string(APPEND text "const unsigned char page_${index}[] = {${body}};\n")
  string(APPEND entries "    {\"/${name}\", \"${type}\", page_${index}, sizeof page_${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()
bytes_of("${TRAY_ICON}" tray)
string(APPEND text "const unsigned char tray_icon_png[] = {${tray}};\n")
# The tray's four state images: on, viewers, paused, cannot serve.
foreach(state RANGE 3)
  bytes_of("${UI_DIR}/tray-${state}.png" state_png)
  string(APPEND text "const unsigned char tray_state_${state}_png[] = {${state_png}};\n")
endforeach()
file(SIZE "${WINDOW_ICON}" window_icon_size)
if(NOT window_icon_size EQUAL 4096)
  message(FATAL_ERROR "${WINDOW_ICON} must hold 32 x 32 RGBA pixels (4096 bytes), not ${window_icon_size}")
endif()
bytes_of("${WINDOW_ICON}" window_icon)
string(APPEND text "const unsigned char window_icon_pixels[] = {${window_icon}};\n\n}  // namespace\n\n")
string(APPEND text "const std::array<Page, ${index}> kPages = {{\n${entries}}};\n\n")
string(APPEND text "std::span<const unsigned char> tray_icon() { return tray_icon_png; }\n\n")
string(APPEND text "std::span<const unsigned char> tray_state_icon(int state) {\n  switch (state) {\n")
foreach(state RANGE 2)
  string(APPEND text "    case ${state}:\n      return tray_state_${state}_png;\n")
endforeach()
string(APPEND text "    default:\n      return tray_state_3_png;\n  }\n}\n\n")
string(APPEND text "std::span<const unsigned char> window_icon_rgba() { return window_icon_pixels; }\n\n")
string(APPEND text "}  // namespace tavric_app::shell::embedded\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
