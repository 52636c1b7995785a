# Assembles the plug-in's bundle and records what it holds:
#   cmake -DBUNDLE=<folder> -DPLIST=<Info.plist> -DEXECUTABLE=<built plug-in> -DOUT=<source> -P bundle.cmake
# <folder> becomes "Tavric Desktop Microphone.driver" with Contents/Info.plist and
# Contents/MacOS/Tavric Desktop Microphone; <source> defines
# tavric_host::mic_sink::built_driver_digests(), every file's path in the bundle and
# its SHA-256 digest, so the host installs only a bundle with exactly these files.
foreach(var BUNDLE PLIST EXECUTABLE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bundle.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS")
file(COPY_FILE "${PLIST}" "${BUNDLE}/Contents/Info.plist")
file(COPY_FILE "${EXECUTABLE}" "${BUNDLE}/Contents/MacOS/Tavric Desktop Microphone")

set(rows "")
foreach(rel "Contents/Info.plist" "Contents/MacOS/Tavric Desktop Microphone")
  file(SHA256 "${BUNDLE}/${rel}" digest)
  string(APPEND rows "      {\"${rel}\", \"${digest}\"},\n")
endforeach()

set(text "// Written by tavric-virtual-mic/bundle.cmake at build time: the files of the
// plug-in's bundle as built, with their SHA-256 digests.
#include \"host/desktop/virtual_mic/mic_sink.h\"

namespace tavric_host::mic_sink {

std::vector<DriverFile> built_driver_digests() {
  return {
${rows}  };
}

}  // namespace tavric_host::mic_sink
")
# Written only when it changed, so an unchanged plug-in compiles nothing again.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
