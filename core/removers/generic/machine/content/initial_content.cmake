# The initial machine content tables, generated at build time from the text
# tables beside this file. Included from the root CMakeLists.txt after the
# subsystems.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_content ${CMAKE_CURRENT_LIST_DIR})
set(_content_out ${CMAKE_BINARY_DIR}/machine_gen/initial_content_tables.cpp)
add_custom_command(
  OUTPUT ${_content_out}
  COMMAND Python3::Interpreter ${_content}/gen_initial_content.py --data ${_content}
          --out ${_content_out}
  DEPENDS ${_content}/gen_initial_content.py ${_content}/folders.txt ${_content}/files.txt
          ${_content}/keys.txt ${_content}/values.txt
          ${_content}/preset_services.txt
  COMMENT "Generating the initial machine content tables"
  VERBATIM)
target_sources(purgix_machine PRIVATE ${_content_out})
