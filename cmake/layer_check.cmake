# Checks that the libraries form layers: no library links a library above it,
# and no source of a library includes a header of a library above it (a header
# drags the upper library's declarations, and soon its calls, downwards).
#
#   cmake -DLAYERS="lowest;...;highest" -DLINKS=<file> -DSOURCE=<source root>
#         [-DFILE_LAYERS=...] -P layer_check.cmake
#
# LINKS: one line per library, "<library> <library it links>...", as the build
# declared them. The sources: each folder of core/removers/generic/ is the
# library purgix_<folder>, except the files FILE_LAYERS names (a library of
# their own whose sources sit in another folder). Sources under tests/ belong
# to the test binaries, which stand above every library.
cmake_minimum_required(VERSION 3.25)

foreach(var LAYERS LINKS SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layer_check: ${var} not given")
  endif()
endforeach()

set(rank 0)
foreach(layer ${LAYERS})
  set(_rank_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(faults "")
# climbs(<from> <to> <out>): true when <to> is not below <from>.
function(climbs from to out)
  if(_rank_${to} LESS _rank_${from})
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Link edges.
file(STRINGS "${LINKS}" lines)
foreach(line ${lines})
  string(REPLACE " " ";" fields "${line}")
  list(POP_FRONT fields lib)
  if(NOT DEFINED _rank_${lib})
    list(APPEND faults "${lib}: not in the layer list; give it its place among the layers")
    continue()
  endif()
  foreach(dep ${fields})
    if(dep STREQUAL lib)
      continue()
    endif()
    if(NOT DEFINED _rank_${dep})
      list(APPEND faults "${lib} links ${dep}, which is not in the layer list")
    else()
      climbs(${lib} ${dep} up)
      if(up)
        list(APPEND faults "${lib} links ${dep}, a library at or above it")
      endif()
    endif()
  endforeach()
endforeach()

# Include edges. FILE_LAYERS: "<folder>/<file stem>=<library>" for the
# sources that belong to a library other than their folder's.
set(_root "${SOURCE}/core/removers/generic")
function(layer_of path out)
  file(RELATIVE_PATH rel "${_root}" "${path}")
  string(REGEX REPLACE "\\.(h|cpp|c)$" "" stem "${rel}")
  foreach(entry ${FILE_LAYERS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 file)
    list(GET pair 1 lib)
    if(stem STREQUAL file)
      set(${out} ${lib} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REGEX MATCH "^[^/]+" folder "${rel}")
  set(${out} purgix_${folder} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources "${_root}/*.h" "${_root}/*.cpp" "${_root}/*.c")
foreach(src ${sources})
  if(src MATCHES "/tests/")
    continue()
  endif()
  layer_of("${src}" from)
  if(NOT DEFINED _rank_${from})
    continue()  # the programs and the Win32 program stand above the libraries
  endif()
  file(STRINGS "${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
  foreach(inc ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${inc}")
    if(NOT EXISTS "${_root}/${header}")
      continue()
    endif()
    layer_of("${_root}/${header}" to)
    if(NOT DEFINED _rank_${to})
      file(RELATIVE_PATH rel "${_root}" "${src}")
      list(APPEND faults "${rel} (${from}) includes ${header}, which no library below it holds")
    elseif(NOT to STREQUAL from)
      climbs(${from} ${to} up)
      if(up)
        file(RELATIVE_PATH rel "${_root}" "${src}")
        list(APPEND faults "${rel} (${from}) includes ${header} of ${to}, a library above it")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults n)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "layer_check: ${n} edge(s) climb the layers (${LAYERS}):\n  ${text}")
endif()
message(STATUS "layer_check: every link and include edge points downwards")
