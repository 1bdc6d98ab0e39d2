# Checks that the sub-folders ("rooms") of one library include one another
# in one order: a source of a room includes headers of its own room or of
# rooms below it, never of a room above, except for the edges named as
# exceptions (where the data model itself climbs, written down with why in
# docs/HACKING.md). Files directly in the library's folder stand outside the
# order: any room may include them and they may include any room.
#
#   cmake -DFOLDER=<library folder> -DINCLUDE_PREFIX=<prefix of its includes>
#         -DROOMS="lowest;...;highest" [-DALLOWED="<from>:<header>;..."]
#         -P room_check.cmake
#
# ALLOWED: <from> is a room, a source path relative to FOLDER, or * (every
# room); <header> a header path relative to FOLDER. Sources under tests/ are
# the tests', which may include anything.
cmake_minimum_required(VERSION 3.25)

foreach(var FOLDER INCLUDE_PREFIX ROOMS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "room_check: ${var} not given")
  endif()
endforeach()

set(rank 0)
foreach(room ${ROOMS})
  set(_rank_${room} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(_allowed "")
foreach(entry ${ALLOWED})
  string(REPLACE ":" ";" pair "${entry}")
  list(LENGTH pair n)
  if(NOT n EQUAL 2)
    message(FATAL_ERROR "room_check: the exception ${entry} is not <from>:<header>")
  endif()
  list(GET pair 1 header)
  if(NOT EXISTS "${FOLDER}/${header}")
    message(FATAL_ERROR "room_check: the exception ${entry} names ${header}, which does not exist")
  endif()
  list(APPEND _allowed "${entry}")
endforeach()
set(_used "")

set(faults "")
file(GLOB_RECURSE sources RELATIVE "${FOLDER}" "${FOLDER}/*.h" "${FOLDER}/*.cpp")
foreach(src ${sources})
  if(src MATCHES "^tests/" OR NOT src MATCHES "/")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" from "${src}")
  if(NOT DEFINED _rank_${from})
    list(APPEND faults "${src}: its room ${from} has no place in the order (${ROOMS})")
    continue()
  endif()
  file(STRINGS "${FOLDER}/${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"${INCLUDE_PREFIX}/")
  foreach(inc ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"${INCLUDE_PREFIX}/([^\"]+)\".*" "\\1" header "${inc}")
    if(NOT header MATCHES "/")
      continue()  # a file of the library's own folder
    endif()
    string(REGEX MATCH "^[^/]+" to "${header}")
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED _rank_${to})
      list(APPEND faults "${src} includes ${header}, whose room has no place in the order")
      continue()
    endif()
    if(_rank_${to} LESS _rank_${from})
      continue()
    endif()
    set(ok FALSE)
    foreach(key "*:${header}" "${from}:${header}" "${src}:${header}")
      if(key IN_LIST _allowed)
        set(ok TRUE)
        list(APPEND _used "${key}")
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND faults "${src} (${from}) includes ${header} of ${to}, a room above it")
    endif()
  endforeach()
endforeach()

# An exception no source needs any more is dropped from the list, so the
# list stays the true set of upward edges.
foreach(entry ${_allowed})
  if(NOT entry IN_LIST _used)
    list(APPEND faults "the exception ${entry} is no longer needed (drop it from the list)")
  endif()
endforeach()

if(faults)
  list(LENGTH faults n)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "room_check: ${n} fault(s) in the rooms of ${FOLDER} (${ROOMS}):\n  ${text}")
endif()
message(STATUS "room_check: the rooms of ${FOLDER} include only their own, lower rooms and the listed exceptions")
