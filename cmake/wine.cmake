# Wine on the build host: its loaders and server, and the initialised
# prefixes that runs copy (scripts/wine_prefix.sh), one per loader, kept in
# PURGIX_WINE_TEMPLATES. The presets put that folder beside their build
# trees, so every tree of a checkout copies the same prefix and Wine
# initialises one per loader, not one per run or per tree.
find_program(PURGIX_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(PURGIX_WINE64 wine64)
find_program(PURGIX_WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(PURGIX_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(PURGIX_WINESERVER wineserver)
set(PURGIX_WINE_TEMPLATES ${CMAKE_BINARY_DIR}/wine-templates CACHE PATH
    "Folder of the initialised Wine prefixes that runs copy, one per loader (build trees may share it)")

# purgix_wine_template(<var> <loader>): the template folder of a loader.
function(purgix_wine_template var loader)
  get_filename_component(name "${loader}" NAME)
  set(${var} ${PURGIX_WINE_TEMPLATES}/${name} PARENT_SCOPE)
endfunction()

# purgix_wine_prefix_command(<var> <prefix> <loader>): a command (for
# add_custom_command) that makes <prefix> afresh as a copy of the loader's
# template.
function(purgix_wine_prefix_command var prefix loader)
  purgix_wine_template(template "${loader}")
  set(${var} bash ${CMAKE_SOURCE_DIR}/scripts/wine_prefix.sh --fresh ${prefix} ${loader}
      "${PURGIX_WINESERVER}" ${template} PARENT_SCOPE)
endfunction()

# purgix_wine_record_command(<var> <prefix> <loader> <exe> <record>): a
# command (for add_custom_command) that runs <exe> under Wine in <prefix>
# and keeps what it printed as <record>.txt only when it exits with 0 (no
# file otherwise; <record>.tmp while it runs).
function(purgix_wine_record_command var prefix loader exe record)
  set(${var} COMMAND sh -c "WINEPREFIX='${prefix}' WINEDEBUG=-all timeout 300 '${loader}' '${exe}' > '${record}.tmp' 2>/dev/null && mv '${record}.tmp' '${record}.txt' || rm -f '${record}.tmp'"
      PARENT_SCOPE)
endfunction()

# The same as a script of one argument (the prefix), for tests that run
# Wine themselves: the environment of the Linux trees' tests names it as
# PURGIX_WINE64_PREFIX_MAKER.
if(PURGIX_WINE64 AND NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  purgix_wine_template(_wine64_template "${PURGIX_WINE64}")
  set(PURGIX_WINE64_PREFIX_MAKER ${CMAKE_BINARY_DIR}/wine_prefix64.sh)
  file(CONFIGURE OUTPUT ${PURGIX_WINE64_PREFIX_MAKER} CONTENT
"#!/bin/sh
# Made by the build: PREFIX afresh, a copy of the wine64 loader's initialised prefix.
exec bash '@CMAKE_SOURCE_DIR@/scripts/wine_prefix.sh' --fresh \"$1\" '@PURGIX_WINE64@' '@PURGIX_WINESERVER@' '@_wine64_template@'
" @ONLY)
endif()
