# Run at build time over the sources of the program and of its companion programs. The
# per-layer include roots are folders of symbolic links, so an include that climbs a folder
# ("../x.h", and as well "core/../lockdown/x.h") or names an absolute path reaches past them,
# in quotes or in angle brackets. A source is refused when it has:
#  - an include whose name holds ".." or starts with "/";
#  - an include through a macro ("#include NAME"): what it names is only known to the
#    preprocessor, so it is never allowed;
#  - a #define or #undef of a control switch (HV_SIM_CONTROL, HV_GTK_CONTROL): those open the
#    simulation's and the real desktop's control headers and are set by the build alone (in a
#    unity batch a file's own #define would open them for the files after it).
# Directives are read as the preprocessor reads them (cmake/DirectiveLines.cmake), and "%:"
# is "#".
#   SOURCE_DIR   the source tree
cmake_policy(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/DirectiveLines.cmake)
set(sources)
foreach(folder Halvane monitor updater watcher)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  list(APPEND sources ${found})
endforeach()

set(directive "^[ \t]*(#|%:)[ \t]*")
set(include_directive "${directive}(include|include_next|import)([^A-Za-z_0-9]|$)")
set(control_directive "${directive}(define|undef)[ \t]+HV_[A-Z_]*CONTROL([^A-Za-z_0-9]|$)")

set(offenders)
foreach(source IN LISTS sources)
  hv_directive_lines(${source} "${include_directive}|${control_directive}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "${include_directive}")
      string(REGEX REPLACE "${directive}(include|include_next|import)[ \t]*" "" name "${line}")
      string(REGEX MATCH "^(\"[^\"]*\"|<[^>]*>)" path "${name}")
      if(NOT path)
        list(APPEND offenders "${source}: includes through a macro: ${line}")
      elseif(path MATCHES "\\.\\." OR path MATCHES "^./")
        list(APPEND offenders "${source}: climbs out of the include roots: ${line}")
      endif()
    elseif(line MATCHES "${control_directive}")
      list(APPEND offenders "${source}: sets a control switch the build alone sets: ${line}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Includes that bypass the layers (include \"core/X.h\", \"lockdown/Y.h\" by name):\n  ${text}")
endif()
