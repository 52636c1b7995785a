# For the build-time scripts: writes `text` to `path` only when it differs
# from what the file holds, so what depends on it rebuilds only on a change.
function(tavric_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
