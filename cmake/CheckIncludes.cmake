# Run at build time: a source of the program that climbs out of its folder ("../") would
# get past the per-layer include roots, so none may.
file(GLOB_RECURSE sources ${SOURCE_DIR}/Halvane/*.h ${SOURCE_DIR}/Halvane/*.cpp)
set(offenders)
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  if(lines)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Includes with \"../\" bypass the layers (include \"core/X.h\" etc.):\n  ${text}")
endif()
