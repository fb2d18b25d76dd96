# hv_library(name dir...): a static library of every .cpp under the given folders.
function(hv_library name)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A folder set without sources yet still makes a (empty) library.
    set(sources ${CMAKE_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
  hv_unity_later(${name})
endfunction()

# hv_test(name dir libs...): one GoogleTest program per test folder, registered with CTest as one
# entry per shard of HV_TESTS_PER_SHARD tests (cmake/GTestShards.cmake). The shards of the programs
# named in HV_WEB_ENGINE_TEST_PROGRAMS (the real web engine's, each with an Xvfb and web processes
# of its own) hold one lock, so only one of them runs at a time, beside the other tests. Each
# test's steps are bounded inside the program (tests/support/hang_guard.h); the CTest time-out is
# only the last resort for a shard.
function(hv_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  hv_unity_later(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} hvtestsupport GTest::gtest GTest::gmock GTest::gtest)
  set(lock "")
  if(name IN_LIST HV_WEB_ENGINE_TEST_PROGRAMS)
    set(lock web_engine)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> -DTEST_NAME=${name}
      -DCTEST_FILE=${ctest_file} -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=1800
      -DTESTS_PER_SHARD=${HV_TESTS_PER_SHARD} -DLOCK=${lock} -P ${CMAKE_SOURCE_DIR}/cmake/GTestShards.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A program that was not built shows as a failing entry rather than as no tests at all.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Unity batches: a target's .cpp files are compiled a few at a time, each batch one compiler
# run, so the headers they share (the standard library, fmt, JSON, GTK, GoogleTest) are parsed
# once per batch rather than once per file. The batch files include the sources by paths
# relative to themselves, so that they read the same in every clone and the compiler cache
# still hits across clones. The sources stay in their own files and include roots: a batch is
# compiled with its target's include folders only, so a wrong-way include still fails.
# A test batch spends about as long on those headers (GoogleTest, the project's, under the
# sanitizers) as on eight test files of its own: batches of sixteen pay that a third less often
# than batches of eight, and two cores still find enough batches to run side by side.
option(HV_UNITY "Compile each target's sources in batches" ON)
set(HV_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

# hv_unity(target): batches the target's .cpp sources. A source with compile definitions of its
# own stays out, and so does each file listed in the target's HV_UNITY_EXCLUDE property (one
# whose file-local names clash with another's); HV_UNITY_BATCH_SIZE on the target overrides the
# batch size.
function(hv_unity target)
  if(NOT HV_UNITY)
    return()
  endif()
  get_target_property(size ${target} HV_UNITY_BATCH_SIZE)
  if(NOT size)
    set(size ${HV_UNITY_BATCH_SIZE})
  endif()
  if(size LESS 2)
    return()
  endif()
  get_target_property(excluded ${target} HV_UNITY_EXCLUDE)
  if(NOT excluded)
    set(excluded)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(own_definitions ${path} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    if(NOT path MATCHES "\\.cpp$" OR own_definitions OR path IN_LIST excluded)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(SORT batched)
  # A file that declares a name at file level which an earlier file of the target declares too
  # (a helper in an anonymous namespace, a static, a macro) compiles on its own: in one batch
  # the two would clash. Each is read for its unindented declarations only.
  #
  # A file-level using-directive reaches the files after it in the batch and could change which
  # function their unqualified calls pick: such a file comes last in its batch. A
  # using-declaration brings in one name: a later file that mentions it other than through the
  # same declaration compiles on its own, and so does one that brings in a name an earlier file
  # declares.
  set(separate)
  set(last)
  set(using_names)
  foreach(path IN LISTS batched)
    _hv_file_level_names(${path} names)
    set(clash FALSE)
    set(at_end FALSE)
    file(STRINGS ${path} directives REGEX "^using namespace ")
    if(directives)
      set(at_end TRUE)
    endif()
    file(STRINGS ${path} declarations REGEX "^using [A-Za-z_0-9:]+::[A-Za-z_0-9]+;")
    foreach(declaration IN LISTS declarations)
      string(REGEX REPLACE "^using [A-Za-z_0-9:]+::([A-Za-z_0-9]+);.*" "\\1" name "${declaration}")
      if(DEFINED _hv_seen_${name})
        set(clash TRUE)
      endif()
    endforeach()
    if(using_names)
      # Includes, comments, string literals and qualified or member names ("x::name", "x.name",
      # "x->name") are not reached by a using-declaration.
      file(READ ${path} text)
      string(REGEX REPLACE "#include[^\n]*|//[^\n]*|\"([^\"\\\n]|\\\\.)*\"" "" text "${text}")
      foreach(name IN LISTS using_names)
        if(text MATCHES "[^A-Za-z_0-9:.>]${name}[^A-Za-z_0-9]" AND NOT "${_hv_using_${name}}" IN_LIST declarations)
          set(clash TRUE)
        endif()
      endforeach()
    endif()
    # Xlib's macros (Status, Bool, None) would rename what the files after it declare: a file
    # that includes Xlib, directly or through one of the project's headers, comes last too.
    _hv_xlib_include_pattern(xlib_pattern)
    file(STRINGS ${path} xlib REGEX "${xlib_pattern}")
    if(xlib)
      set(at_end TRUE)
    endif()
    foreach(name IN LISTS names)
      if(DEFINED _hv_seen_${name})
        set(clash TRUE)
      endif()
    endforeach()
    # A library's main() is linked only into a program that has none of its own: in a batch it
    # would come along with its neighbours.
    if("main" IN_LIST names)
      set(clash TRUE)
    endif()
    # A control switch a file sets itself (#define HV_GTK_CONTROL) would stay set for the files
    # after it and open the control headers to them; one it clears would close them. A file
    # that names a switch at all, in a directive, a comment or split over continued lines,
    # compiles on its own: no reading of directives to be fooled.
    file(READ ${path} text)
    string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
    if(text MATCHES "HV_[A-Z_]*CONTROL([^A-Za-z_0-9]|$)")
      set(clash TRUE)
    endif()
    if(clash)
      list(APPEND separate ${path})
    else()
      if(at_end)
        list(APPEND last ${path})
      endif()
      foreach(name IN LISTS names)
        set(_hv_seen_${name} 1)
      endforeach()
      foreach(declaration IN LISTS declarations)
        string(REGEX REPLACE "^using [A-Za-z_0-9:]+::([A-Za-z_0-9]+);.*" "\\1" name "${declaration}")
        if(NOT DEFINED _hv_using_${name})
          set(_hv_using_${name} "${declaration}")
          list(APPEND using_names ${name})
        endif()
      endforeach()
    endif()
  endforeach()
  if(separate)
    message(VERBOSE "${target}: compiled on their own: ${separate}")
    list(REMOVE_ITEM batched ${separate})
    list(APPEND kept ${separate})
  endif()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # Each batch ends with at most one of the files that must come last: there are as many
  # batches as those files where the other files allow it, the others shared out evenly. Those
  # left over compile on their own.
  if(last)
    list(REMOVE_ITEM batched ${last})
  endif()
  list(LENGTH batched remaining)
  list(LENGTH last closing_count)
  set(per_batch ${size})
  if(closing_count GREATER 0)
    math(EXPR per_batch "${size} - 1")
  endif()
  math(EXPR batches "(${remaining} + ${per_batch} - 1) / ${per_batch}")
  if(closing_count GREATER batches)
    set(batches ${closing_count})
    if(batches GREATER remaining)
      set(batches ${remaining})
    endif()
  endif()
  set(folder ${CMAKE_BINARY_DIR}/unity/${target})
  file(MAKE_DIRECTORY ${folder})
  # The compiler resolves a batch's `..` from the folder's real place: through a symbolic
  # link a relative include would climb out elsewhere, so such a build names its sources whole.
  file(REAL_PATH ${folder} real_folder)
  set(index 0)
  set(round 0)
  set(written)
  while(remaining GREATER 0)
    math(EXPR take "(${remaining} + ${batches} - ${round} - 1) / (${batches} - ${round})")
    math(EXPR round "${round} + 1")
    list(SUBLIST batched 0 ${take} members)
    if(take EQUAL remaining)
      set(batched)
    else()
      list(SUBLIST batched ${take} -1 batched)
    endif()
    if(last)
      list(POP_FRONT last closing)
      list(APPEND members ${closing})
    endif()
    list(LENGTH members in_batch)
    if(in_batch LESS 2)
      list(APPEND kept ${members})
    else()
      set(content "")
      foreach(path IN LISTS members)
        if(real_folder STREQUAL folder)
          file(RELATIVE_PATH relative ${folder} ${path})
        else()
          set(relative ${path})
        endif()
        string(APPEND content "#include \"${relative}\"\n")
      endforeach()
      _hv_unity_write(${folder} ${index} "${content}")
      list(APPEND written ${folder}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
    endif()
    list(LENGTH batched remaining)
  endwhile()
  list(APPEND kept ${last})
  if(last)
    message(VERBOSE "${target}: compiled on their own, after the last batch: ${last}")
  endif()
  # Batches left over from a longer list would otherwise stay behind, unused.
  file(GLOB stale ${folder}/batch_*.cpp)
  list(REMOVE_ITEM stale ${written})
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${written})
endfunction()

# _hv_xlib_include_pattern(out): a regular expression for an include line that brings in Xlib:
# <X11/...>, <gdk/gdkx.h>, or a header of the project (by file name) that includes one of them.
# The key names (<X11/keysym.h>, <X11/keysymdef.h>: XK_ macros only) are not Xlib.
function(_hv_xlib_include_pattern out)
  get_property(pattern GLOBAL PROPERTY HV_XLIB_INCLUDE_PATTERN)
  if(NOT pattern)
    file(GLOB_RECURSE headers ${CMAKE_SOURCE_DIR}/platform/*.h ${CMAKE_SOURCE_DIR}/tests/*.h
      ${CMAKE_SOURCE_DIR}/Halvane/*.h)
    set(names "X11/[^>k][^>]*|gdk/gdkx\\.h")
    set(found TRUE)
    set(xlib_headers)
    while(found)
      set(found FALSE)
      foreach(header IN LISTS headers)
        if(NOT header IN_LIST xlib_headers)
          file(STRINGS ${header} hits REGEX "^#include [<\"]([^\">]*/)?(${names})[\">]")
          if(hits)
            list(APPEND xlib_headers ${header})
            get_filename_component(name ${header} NAME)
            string(REPLACE "." "\\." name ${name})
            string(APPEND names "|${name}")
            set(found TRUE)
          endif()
        endif()
      endforeach()
    endwhile()
    set(pattern "^#include [<\"]([^\">]*/)?(${names})[\">]")
    set_property(GLOBAL PROPERTY HV_XLIB_INCLUDE_PATTERN "${pattern}")
  endif()
  set(${out} "${pattern}" PARENT_SCOPE)
endfunction()

# _hv_file_level_names(path out): the names a source declares at file level (clang-format
# leaves those lines unindented): functions, variables, types and macros, member definitions
# ("X::y") and operators left out.
function(_hv_file_level_names path out)
  file(STRINGS ${path} lines REGEX "^[A-Za-z#]")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^#[ ]*define[ ]+([A-Za-z_][A-Za-z_0-9]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(namespace|using namespace|template|extern \"C\" {)")
      continue()
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_][A-Za-z_0-9]*)([^;]*|[^;]*{.*)$")
      list(APPEND names ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using ([A-Za-z_][A-Za-z_0-9]*) =")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^[^(=;{]*[ *&]([A-Za-z_][A-Za-z_0-9]*)[ ]*[(={[;]")
      if(NOT CMAKE_MATCH_1 STREQUAL "operator")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Writes a batch only when its list changed, so an unchanged batch is not compiled again.
function(_hv_unity_write folder index content)
  set(file ${folder}/batch_${index}.cpp)
  set(text "// Generated by hv_unity() (cmake/HalvaneTargets.cmake): one compiler run for these sources.\n${content}")
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# hv_unity_later(target): hv_unity() once the folder's CMakeLists.txt is read, so the sources
# added to the target after it was made are batched too.
function(hv_unity_later target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL hv_unity [[${target}]])")
endfunction()
