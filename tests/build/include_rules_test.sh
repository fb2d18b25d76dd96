#!/usr/bin/env bash
# The build's layer rules tried on a scratch tree built with the real cmake/ files: each way of
# reading a header past a layer's row of the table must fail the build's check of what the
# compiler read (cmake/check_layer_reads.py), named by its header; ordinary sources pass. The
# ways: an include with ".." in quotes or angle brackets, through a macro, hidden by a comment,
# a continued line or "%:", between "// /*" and "// */", by an absolute path, through a symbolic
# link, through a linked folder and "..", from a .inc file, of a header generated into the build's
# include root or written beside the unity batches, from platform/, from a library of a subfolder
# without a row, and a control header opened by a source's own switch; a build of one target
# alone is checked as well. Then a unity batch: a file that
# defines HV_GTK_CONTROL, also between "// /*" and "// */", must not open hv/gtk_desktop.h to
# the file after it. A build folder reached through a symbolic link builds the same sources.
#   $1: the source tree
set -uo pipefail
source_dir="${1:?the source tree}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

tree="$work/tree"
mkdir -p "$tree/cmake" "$tree/platform/include/hv/sim" "$tree/platform/gtk/include/hv" "$tree/platform/core"
cp "$source_dir/cmake/HalvaneTargets.cmake" "$source_dir/cmake/LayerRules.cmake" "$source_dir/cmake/check_layer_reads.py" \
  "$tree/cmake/"
for folder in core restore lockdown services scripting browser app; do mkdir -p "$tree/Halvane/$folder"; done
printf '#pragma once\ninline int plainPlatform() { return 0; }\n' >"$tree/platform/include/hv/plain.h"
printf '#pragma once\n#ifndef HV_GTK_CONTROL\n#error "hv/gtk_desktop.h is the real desktop'"'"'s control API"\n#endif\n' \
  >"$tree/platform/gtk/include/hv/gtk_desktop.h"
printf '#pragma once\ninline int core() { return 0; }\n' >"$tree/Halvane/core/C.h"
printf '#pragma once\ninline int restoreRows() { return 0; }\n' >"$tree/Halvane/restore/R.h"
printf 'int platformCore() { return 0; }\n' >"$tree/platform/core/plain.cpp"
printf 'int coreLayer() { return 0; }\n' >"$tree/Halvane/core/core.cpp"

# One header of a layer the scripting layer may not read (browser/) per way; the check must
# name each.
layer="$tree/Halvane/scripting"
offenders=()
forbidden() { # forbidden NAME [folder]: a header only the check's report names
  printf '#pragma once\ninline int %s() { return 0; }\n' "way$1" >"$tree/Halvane/${2:-browser}/$1.h"
  offenders+=("$1.h")
}
forbidden Angle && printf '#include <core/../browser/Angle.h>\n' >"$layer/angle.cpp"
forbidden Quoted && printf '#include "core/../browser/Quoted.h"\n' >"$layer/quoted.cpp"
forbidden Macro && printf '#define BROWSER "core/../browser/Macro.h"\n#include BROWSER\n' >"$layer/macro.cpp"
forbidden MacroAngle && printf '#define BROWSER_ANGLE <core/../browser/MacroAngle.h>\n#  include BROWSER_ANGLE\n' \
  >"$layer/macro_angle.h" && printf '#include "scripting/macro_angle.h"\n' >"$layer/macro_angle.cpp"
forbidden Comment && printf '#/**/include "core/../browser/Comment.h"\n' >"$layer/comment.cpp"
forbidden CommentLines && printf '# /* one\n  two */ include <core/../browser/CommentLines.h>\n' >"$layer/comment_lines.cpp"
forbidden Continued && printf '#include \\\n  "core/../browser/Continued.h"\n' >"$layer/continued.cpp"
forbidden Digraph && printf '%%:include "core/../browser/Digraph.h"\n' >"$layer/digraph.cpp"
forbidden Absolute && printf '#include "%s/Halvane/browser/Absolute.h"\n' "$tree" >"$layer/absolute.cpp"
forbidden LineComments && printf '// /*\n#include "core/../browser/LineComments.h"\n// */\n' >"$layer/line_comments.cpp"
forbidden Linked && ln -s ../browser/Linked.h "$layer/linked.h" && printf '#include "scripting/linked.h"\n' >"$layer/linked.cpp"
# Ninja records "probe_up/../browser/X.h" with the ".." taken out: a path in scripting/ that does
# not exist, while the compiler opened browser/X.h through the link.
forbidden LinkedUp && ln -s ../browser "$layer/probe_up" && printf '#include "probe_up/../browser/LinkedUp.h"\n' \
  >"$layer/linked_up.cpp"
forbidden Included && printf '#include "core/../browser/Included.h"\n' >"$layer/part.inc" &&
  printf '#include "scripting/part.inc"\n' >"$layer/included.cpp"
offenders+=(generated.h)
printf '#include "generated.h"\n' >"$layer/generated.cpp"
offenders+=(beside_batches.h)
printf '#include "%s/build/unity/hvscripting/beside_batches.h"\n' "$tree" >"$layer/beside_batches.cpp"
# A library of a subfolder's own CMakeLists.txt, which the table has no row for.
mkdir -p "$tree/Halvane/extra"
offenders+=("hvextra has no row")
printf '#include "../core/C.h"\nint extra() { return core(); }\n' >"$tree/Halvane/extra/extra.cpp"
printf 'add_library(hvextra STATIC extra.cpp)\n' >"$tree/Halvane/extra/CMakeLists.txt"
forbidden Platform app && printf '#include "../../Halvane/app/Platform.h"\n' >"$tree/platform/core/reaches_up.cpp"
offenders+=(gtk_desktop.h)
printf '#define HV_GTK_CONTROL\n#include "hv/gtk_desktop.h"\n' >"$layer/switch.cpp"
bad_sources=("$layer"/*.cpp "$layer"/*.h "$layer"/*.inc "$layer/probe_up" "$tree/platform/core/reaches_up.cpp"
  "$tree/Halvane/extra/extra.cpp")

# What a layer may read: its own folders, those below, the platform's interfaces, the system's
# headers; the application reads the restore rows through the lockdown's interface.
cat >"$layer/clean.cpp" <<'CPP'
#include "core/C.h"
#include "hv/plain.h"
#include <vector>
// #include WHATEVER
/* #include "core/../browser/Angle.h"
   #define HV_GTK_CONTROL */
const char* kAccept = "*/*";
#define HV_GTK_CONTROLLED_NAME 1
int clean() { return core() + plainPlatform(); }
CPP
printf '#include "restore/R.h"\nint app() { return restoreRows(); }\n' >"$tree/Halvane/app/app.cpp"

cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(layer_rules CXX)
include(cmake/HalvaneTargets.cmake)
include(cmake/LayerRules.cmake)
# A library's objects compile without the libraries it links being made, so each layer's
# failed check is seen whatever the check of a layer below it says.
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)
hv_library(hvplatform platform/core)
target_include_directories(hvplatform PUBLIC platform/include platform/gtk/include)
hv_library(hvfoundation Halvane/core)
hv_layer_includes(hvfoundation)
target_link_libraries(hvfoundation PUBLIC hvplatform)
hv_library(hvscripting Halvane/scripting)
hv_layer_includes(hvscripting)
target_link_libraries(hvscripting PUBLIC hvfoundation)
# A header generated into the layer's include root.
file(WRITE ${CMAKE_BINARY_DIR}/layer-include/hvscripting/generated.h "#pragma once\n")
# A header beside the layer's unity batches, which are the only files of unity/hvscripting/ it may read.
file(WRITE ${CMAKE_BINARY_DIR}/unity/hvscripting/beside_batches.h "#pragma once\ninline int besideBatches() { return 0; }\n")
hv_library(hvapp Halvane/app)
hv_layer_includes(hvapp)
target_link_libraries(hvapp PUBLIC hvscripting)
if(EXISTS ${CMAKE_SOURCE_DIR}/Halvane/extra/extra.cpp)
  add_subdirectory(Halvane/extra)
endif()
hv_check_layer_reads()
CMAKE

if ! cmake -S "$tree" -B "$tree/build" -G Ninja >/dev/null; then
  fail "the scratch tree does not configure"
else
  # Every link checks what it takes: go on past a failed one to see them all.
  output="$(cmake --build "$tree/build" -j 2 -- -k 0 2>&1)"
  status=$?
  echo "$output" | grep -v '^\[' | tail -40
  [ "$status" -ne 0 ] || fail "the build passed the experiments"
  grep -qF "Headers read past the layers" <<<"$output" || fail "the layer check did not refuse the experiments"
  for header in "${offenders[@]}"; do
    grep -qF "$header" <<<"$output" || fail "$header is not named"
  done
  grep -qE "(C|R|plain)\.h[: ]" <<<"$output" && fail "a header the layers allow is named"
  # One target's build alone (not the check's own target) is checked too.
  alone="$(cmake --build "$tree/build" --target hvscripting 2>&1)" && fail "a build of hvscripting alone passed"
  grep -qF "LinkedUp.h" <<<"$alone" || fail "a build of hvscripting alone did not name LinkedUp.h"

  rm -f "${bad_sources[@]}"
  output="$(cmake -S "$tree" -B "$tree/build" >/dev/null && cmake --build "$tree/build" -j 2 2>&1)" ||
    { echo "$output" | tail -20; fail "the check refused the ordinary sources"; }

  # The same sources, batched, from a build folder reached through a symbolic link: the
  # compiler resolves a batch's includes from the folder's real place.
  printf '#include "core/C.h"\nint coreToo() { return core(); }\n' >"$tree/Halvane/core/core_too.cpp"
  mkdir "$work/elsewhere" && mkdir -p "$tree/build" && ln -s "$work/elsewhere" "$tree/build/linked"
  output="$(cmake -S "$tree" -B "$tree/build/linked" -G Ninja >/dev/null &&
    cmake --build "$tree/build/linked" -j 2 2>&1)" ||
    { echo "$output" | tail -20; fail "a build folder behind a link does not build"; }
  ls "$tree"/build/linked/unity/hvfoundation/batch_*.cpp >/dev/null 2>&1 ||
    fail "the linked build batched no sources"
fi

# A unity batch of four files, the first two setting the switch themselves (the second
# between line comments that look like a block comment).
project="$work/unity"
mkdir -p "$project/cmake"
cp "$source_dir/cmake/HalvaneTargets.cmake" "$project/cmake/"
cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(unity_switch CXX)
include(cmake/HalvaneTargets.cmake)
add_library(batched STATIC a_hides_switch.cpp a_sets_switch.cpp b_uses_guard.cpp c_plain.cpp)
target_include_directories(batched PRIVATE "$source_dir/platform/gtk/include")
hv_unity(batched)
CMAKE
printf '// /*\n#define HV_GTK_CONTROL\n// */\nint a0() { return 0; }\n' >"$project/a_hides_switch.cpp"
printf '#define HV_GTK_CONTROL\nint a() { return 1; }\n' >"$project/a_sets_switch.cpp"
printf '#include "hv/gtk_desktop.h"\nint b() { return 2; }\n' >"$project/b_uses_guard.cpp"
printf 'int c() { return 3; }\n' >"$project/c_plain.cpp"
if ! cmake -S "$project" -B "$project/build" -G Ninja >/dev/null; then
  fail "the unity project does not configure"
else
  grep -qE "a_(hides|sets)_switch" "$project"/build/unity/batched/batch_*.cpp 2>/dev/null &&
    fail "a file that sets the switch is in a batch"
  build="$(cmake --build "$project/build" 2>&1)"
  echo "$build" | tail -5
  grep -qF "is the real desktop's control API" <<<"$build" || fail "hv/gtk_desktop.h compiled in b_uses_guard.cpp"
fi

[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
