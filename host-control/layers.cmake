# Fails when a host-control file includes a header of a layer its own layer
# does not reach, or sits in a folder no layer owns. Run by the
# host_control_layers test with ROOT (this folder) and TABLE (the layers and
# their folders, written by CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)
include(${TABLE})

# The layer owning each folder.
foreach(layer IN LISTS LAYERS)
  foreach(dir IN LISTS DIRS_${layer})
    set(OWNER_${dir} ${layer})
  endforeach()
endforeach()

set(faults "")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  get_filename_component(dir ${file} DIRECTORY)
  if(NOT DEFINED OWNER_${dir})
    list(APPEND faults "${file}: its folder belongs to no layer")
    continue()
  endif()
  set(layer ${OWNER_${dir}})
  file(STRINGS ${ROOT}/${file} includes REGEX "^#include \"host-control/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"host-control/(.*)/[^/]*\".*" "\\1" target_dir "${line}")
    if(NOT DEFINED OWNER_${target_dir})
      list(APPEND faults "${file}: includes ${target_dir}, which belongs to no layer")
      continue()
    endif()
    set(owner ${OWNER_${target_dir}})
    if(NOT owner IN_LIST REACH_${layer})
      list(APPEND faults "${file} (${layer}) includes a header of ${owner}, a layer it does not depend on")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "host-control layering broken:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "host-control layering holds for ${count} files")
