# Fails when one of FILES (a ;-separated list) holds the text of FOLDER: the
# program and its libraries must not depend on where they were built.
# Usage: cmake -DFOLDER=<path> -DFILES=<a;b;...> -P no_build_paths.cmake
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" _pattern "${FOLDER}")
set(_found "")
foreach(_file IN LISTS FILES)
  file(STRINGS "${_file}" _hits REGEX "${_pattern}" LIMIT_COUNT 1)
  if(_hits)
    list(GET _hits 0 _first)
    string(APPEND _found "\n  ${_file}: ${_first}")
  endif()
endforeach()
if(_found)
  message(FATAL_ERROR "build folder ${FOLDER} found in:${_found}")
endif()
message(STATUS "no build folder in ${FILES}")
