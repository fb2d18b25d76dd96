#!/usr/bin/env bash
# The build's include rules tried on a scratch tree: each way past the per-layer include roots
# (an include with ".." in quotes or angle brackets, through a macro, hidden by a comment, a
# continued line or "%:", by an absolute path) and a source that sets a control switch must
# fail cmake/CheckIncludes.cmake, named each; ordinary sources pass. Then a unity batch: a file
# that defines HV_GTK_CONTROL must not open hv/gtk_desktop.h to the file after it.
#   $1: the source tree
set -uo pipefail
source_dir="${1:?the source tree}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

layer="$work/tree/Halvane/scripting"
mkdir -p "$layer"
printf '#include <core/../lockdown/HVProcessManager.h>\n' >"$layer/angle.cpp"
printf '#include "core/../lockdown/HVProcessManager.h"\n' >"$layer/quoted.cpp"
printf '#define LOCKDOWN "lockdown/HVProcessManager.h"\n#include LOCKDOWN\n' >"$layer/macro.cpp"
printf '#define LOCKDOWN <core/../lockdown/HVProcessManager.h>\n#  include LOCKDOWN\n' >"$layer/macro_angle.h"
printf '#/**/include "core/../lockdown/HVProcessManager.h"\n' >"$layer/comment.cpp"
printf '# /* one\n  two */ include <core/../lockdown/HVProcessManager.h>\n' >"$layer/comment_lines.cpp"
printf '#include \\\n  "core/../lockdown/HVProcessManager.h"\n' >"$layer/continued.cpp"
printf '%%:include "core/../lockdown/HVProcessManager.h"\n' >"$layer/digraph.cpp"
printf '#include "/src/Halvane/lockdown/HVProcessManager.h"\n' >"$layer/absolute.cpp"
printf '#define HV_GTK_CONTROL\n#include "hv/gtk_desktop.h"\n' >"$layer/switch.cpp"
printf '# undef HV_SIM_CONTROL\n' >"$layer/switch_undef.cpp"
cat >"$layer/clean.cpp" <<'CPP'
#include "core/HVSettings.h"
#include <vector>
// #include WHATEVER
/* #include "core/../x.h"
   #define HV_GTK_CONTROL */
#define TWO_LINES(x) \
  (x)
const char* kAccept = "*/*";
#define HV_GTK_CONTROLLED_NAME 1
CPP
offenders=(angle.cpp quoted.cpp macro.cpp macro_angle.h comment.cpp comment_lines.cpp continued.cpp digraph.cpp
  absolute.cpp switch.cpp switch_undef.cpp)

output="$(cmake -DSOURCE_DIR="$work/tree" -P "$source_dir/cmake/CheckIncludes.cmake" 2>&1)"
status=$?
echo "$output"
[ "$status" -ne 0 ] || fail "the check passed the experiments"
for file in "${offenders[@]}"; do
  grep -qF "scripting/$file:" <<<"$output" || fail "$file is not named"
done
grep -qF "clean.cpp" <<<"$output" && fail "clean.cpp is named"

for file in "${offenders[@]}"; do rm "$layer/$file"; done
cmake -DSOURCE_DIR="$work/tree" -P "$source_dir/cmake/CheckIncludes.cmake" || fail "the check refused clean.cpp"

# A unity batch of three files, the first setting the switch itself.
project="$work/unity"
mkdir -p "$project/cmake"
cp "$source_dir/cmake/HalvaneTargets.cmake" "$source_dir/cmake/DirectiveLines.cmake" "$project/cmake/"
cat >"$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(unity_switch CXX)
include(cmake/HalvaneTargets.cmake)
add_library(batched STATIC a_sets_switch.cpp b_uses_guard.cpp c_plain.cpp)
target_include_directories(batched PRIVATE "$source_dir/platform/gtk/include")
hv_unity(batched)
CMAKE
printf '#define HV_GTK_CONTROL\nint a() { return 1; }\n' >"$project/a_sets_switch.cpp"
printf '#include "hv/gtk_desktop.h"\nint b() { return 2; }\n' >"$project/b_uses_guard.cpp"
printf 'int c() { return 3; }\n' >"$project/c_plain.cpp"
if ! cmake -S "$project" -B "$project/build" -G Ninja >/dev/null; then
  fail "the unity project does not configure"
else
  grep -q "a_sets_switch" "$project"/build/unity/batched/batch_*.cpp 2>/dev/null &&
    fail "the file that sets the switch is in a batch"
  build="$(cmake --build "$project/build" 2>&1)"
  echo "$build" | tail -5
  grep -qF "is the real desktop's control API" <<<"$build" || fail "hv/gtk_desktop.h compiled in b_uses_guard.cpp"
fi

[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
