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
  "HalvaneUpdater ${HV_PLATFORM} ${HV_SIM_CONTROL_API} Halvane/core updater"
  # The tests, their fixtures, the fuzzers and the benchmarks read the whole tree (a row ending
  # in "/" holds for the targets of that folder that have no row of their own).
  "tests/ ."
  "bench/ .")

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

# hv_check_layer_reads(): every link of every target, in any folder and any preset, a single
# target's build too, first checks the files each object it links or archives really read (Ninja's
# log of the compiler's dependency files) against the table, through the link launcher; one that
# reads past its row, or whose target has no row, fails that link, named with the file (a failed
# link stays out of date, so the next build checks again).
function(hv_check_layer_reads)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    message(FATAL_ERROR "The layer check reads Ninja's dependency log: configure with -G Ninja")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(table ${CMAKE_BINARY_DIR}/layer-table.txt)
  string(REPLACE ";" "\n" text "${HV_LAYER_TABLE}")
  file(WRITE ${table} "${text}\n")
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK
    "\"${Python3_EXECUTABLE}\" \"${CMAKE_SOURCE_DIR}/cmake/check_layer_reads.py\" \"${CMAKE_SOURCE_DIR}\" \"${CMAKE_BINARY_DIR}\" \"${table}\" --")
endfunction()
