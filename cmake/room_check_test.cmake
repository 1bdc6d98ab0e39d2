# Runs room_check.cmake over small made-up trees: it must pass a tree whose
# includes point downwards or are listed, and fail one with an unlisted
# upward include, a room missing from the order, or an exception no include
# needs any more.
#
#   cmake -DWORK=<scratch folder> -P room_check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(check "${CMAKE_CURRENT_LIST_DIR}/room_check.cmake")
file(REMOVE_RECURSE "${WORK}")

# run(<name> <expect: pass|fail> <message part> ROOMS ... ALLOWED ... FILES <path> <include> ...)
function(run name expect part)
  cmake_parse_arguments(A "" "" "ROOMS;ALLOWED;FILES" ${ARGN})
  set(tree "${WORK}/${name}")
  file(MAKE_DIRECTORY "${tree}")
  file(WRITE "${tree}/top.h" "#pragma once\n")
  while(A_FILES)
    list(POP_FRONT A_FILES path include)
    if(include STREQUAL "-")
      file(WRITE "${tree}/${path}" "#pragma once\n")
    else()
      file(WRITE "${tree}/${path}" "#include \"lib/${include}\"\n")
    endif()
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DFOLDER=${tree} -DINCLUDE_PREFIX=lib "-DROOMS=${A_ROOMS}"
                          "-DALLOWED=${A_ALLOWED}" -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the check failed a sound tree:\n${err}")
  elseif(expect STREQUAL "fail")
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: the check passed a tree it must fail")
    endif()
    string(REPLACE "\n" " " flat "${err}")
    string(REGEX REPLACE " +" " " flat "${flat}")
    if(NOT flat MATCHES "${part}")
      message(FATAL_ERROR "${name}: the check failed for another reason than '${part}':\n${err}")
    endif()
  endif()
endfunction()

run(downwards pass ""
    ROOMS low high
    FILES low/a.h top.h  high/b.cpp low/a.h  high/b.h high/b.h)
run(upwards fail "low/a.cpp \\(low\\) includes high/b.h of high, a room above it"
    ROOMS low high
    FILES low/a.cpp high/b.h  high/b.h -)
run(listed pass ""
    ROOMS low high
    ALLOWED "low/a.cpp:high/b.h"
    FILES low/a.cpp high/b.h  high/b.h -)
run(listed_for_every_room pass ""
    ROOMS low mid high
    ALLOWED "*:high/b.h"
    FILES low/a.cpp high/b.h  mid/c.cpp high/b.h  high/b.h -)
run(listed_for_another_file fail "low/a.cpp \\(low\\) includes high/b.h"
    ROOMS low high
    ALLOWED "low/other.cpp:high/b.h"
    FILES low/a.cpp high/b.h  low/other.cpp high/b.h  high/b.h -)
run(unknown_room fail "its room odd has no place in the order"
    ROOMS low high
    FILES odd/a.h -)
run(stale_exception fail "the exception low/a.cpp:high/b.h is no longer needed"
    ROOMS low high
    ALLOWED "low/a.cpp:high/b.h"
    FILES low/a.cpp -  high/b.h -)
run(tests_are_free pass ""
    ROOMS low high
    FILES tests/t.cpp high/b.h  low/a.h -  high/b.h -)
file(REMOVE_RECURSE "${WORK}")
message(STATUS "room_check_test: every tree judged as expected")
