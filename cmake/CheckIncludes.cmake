# Run at build time: a source of the program or of a companion program whose quoted include
# climbs a folder ("../x.h", and as well "core/../lockdown/x.h") would get past the per-layer
# include roots, so no quoted include may hold "..".
set(sources)
foreach(folder Halvane monitor updater watcher)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND sources ${found})
endforeach()
set(offenders)
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*\\.\\.")
  if(lines)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Includes with \"..\" bypass the layers (include \"core/X.h\" etc.):\n  ${text}")
endif()
