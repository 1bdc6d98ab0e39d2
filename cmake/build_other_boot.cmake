# Builds PurgixBoot in another Windows preset's tree (configuring the tree
# first when it has not been): cmake -DSOURCE_DIR= -DTREE= -DPRESET= -DWERROR= -P
if(NOT EXISTS ${TREE}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET} -DPURGIX_WERROR=${WERROR}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "configuring ${PRESET} failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target PurgixBoot RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building PurgixBoot in ${TREE} failed")
endif()
