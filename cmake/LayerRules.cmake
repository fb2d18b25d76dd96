# The layers' one table: for each target of the program, its companions and the platform, the
# folders of the source tree whose files its objects may read, directly or through a header
# (ARCHITECTURE.md draws the layers). It gives the program's libraries their include roots
# (hv_layer_includes) and, after a build, is checked against the files each object really read
# (hv_check_layer_reads). A folder is a path from the source tree; a file belongs to the
# longest folder of the table that holds it. Headers of the system (under /usr) are free to all.
set(HV_PLATFORM platform/include/hv)
set(HV_SIM_CONTROL_API platform/include/hv/sim)
set(HV_GTK_CONTROL_API platform/gtk/include)
# The lockdown's interface carries its switch rows: every layer that sees the lockdown reads
# restore/ through it.
set(HV_LAYER_TABLE
  "hvplatform ${HV_PLATFORM} platform/core platform/posix"
  "hvplatform_sim ${HV_PLATFORM} ${HV_SIM_CONTROL_API} platform/sim"
  "hvplatform_gtk ${HV_PLATFORM} ${HV_GTK_CONTROL_API} platform/gtk"
  "hvdesktop_gtk ${HV_PLATFORM} ${HV_GTK_CONTROL_API} platform/gtk/module"
  "hvwebextension platform/gtk platform/gtk/web_extension"
  "hvmedia ${HV_PLATFORM} platform/media"
  "hvmedia_module ${HV_PLATFORM} platform/media"
  "hvfoundation ${HV_PLATFORM} Halvane/core"
  "hvservers ${HV_PLATFORM} Halvane/core Halvane/servers"
  "hvrestore ${HV_PLATFORM} Halvane/restore"
  "hvlockdown ${HV_PLATFORM} Halvane/core Halvane/restore Halvane/lockdown"
  "hvservices ${HV_PLATFORM} Halvane/core Halvane/restore Halvane/lockdown Halvane/services"
  "hvscripting ${HV_PLATFORM} Halvane/core Halvane/restore Halvane/lockdown Halvane/services Halvane/scripting"
  "hvbrowser ${HV_PLATFORM} Halvane/core Halvane/restore Halvane/lockdown Halvane/scripting Halvane/services Halvane/browser"
  "hvapp ${HV_PLATFORM} Halvane/core Halvane/servers Halvane/restore Halvane/lockdown Halvane/scripting Halvane/services Halvane/browser Halvane/app"
  # main.cpp chooses the desktop backend; the media loader is the executable's own.
  "Halvane ${HV_PLATFORM} ${HV_SIM_CONTROL_API} platform/media Halvane Halvane/core Halvane/servers Halvane/restore Halvane/lockdown Halvane/scripting Halvane/services Halvane/browser Halvane/app"
  "hvwatcher ${HV_PLATFORM} Halvane/core watcher"
  "hvmonitor ${HV_PLATFORM} Halvane/core Halvane/restore monitor"
  "hvupdater ${HV_PLATFORM} Halvane/core updater"
  "HVWatcher ${HV_PLATFORM} ${HV_SIM_CONTROL_API} Halvane/core watcher"
  "HalvaneMonitor ${HV_PLATFORM} ${HV_SIM_CONTROL_API} Halvane/core Halvane/restore monitor"
  "HalvaneUpdater ${HV_PLATFORM} ${HV_SIM_CONTROL_API} Halvane/core updater")

# hv_layer_folders(target out): the folders of the target's row.
function(hv_layer_folders target out)
  foreach(row IN LISTS HV_LAYER_TABLE)
    string(REPLACE " " ";" fields "${row}")
    list(POP_FRONT fields name)
    if(name STREQUAL target)
      set(${out} ${fields} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${target} has no row in the layer table (cmake/LayerRules.cmake)")
endfunction()

# hv_layer_includes(target): an include root of the target's own that holds only the
# program's folders of its row ("core/X.h", "lockdown/Y.h", ...), as symbolic links.
function(hv_layer_includes target)
  hv_layer_folders(${target} folders)
  set(root ${CMAKE_BINARY_DIR}/layer-include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS folders)
    if(folder MATCHES "^Halvane/(.+)$")
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${CMAKE_MATCH_1} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# hv_check_layer_reads(): once every target is made. After the targets of the table are built,
# the files each of their objects read (Ninja's log of the compiler's dependency files) are
# checked against the table; one that reads past its row fails the build, named with the file.
function(hv_check_layer_reads)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    message(FATAL_ERROR "The layer check reads Ninja's dependency log: configure with -G Ninja")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(table ${CMAKE_BINARY_DIR}/layer-table.txt)
  set(text "")
  set(targets)
  foreach(row IN LISTS HV_LAYER_TABLE)
    string(APPEND text "${row}\n")
    string(REGEX MATCH "^[^ ]+" name "${row}")
    if(TARGET ${name})
      list(APPEND targets ${name})
    endif()
  endforeach()
  file(WRITE ${table} "${text}")
  add_custom_target(hv_check_layer_reads ALL
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layer_reads.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
      ${table}
    COMMENT "Checking the headers each object read stay within its layer"
    VERBATIM)
  add_dependencies(hv_check_layer_reads ${targets})
endfunction()
