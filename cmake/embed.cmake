# tarnel_embed(TARGET FUNCTION QUALIFIED_NAME PREFIX TEXT FILES...): a static
# library TARGET holding each file as a byte array, found by
# `std::string_view QUALIFIED_NAME(std::string_view name)` (declared by the
# caller's header) under PREFIX followed by the file's name; an unknown name
# gives an empty view. The source is written again whenever a file changes.
set(TARNEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(tarnel_embed target)
  cmake_parse_arguments(E "" "FUNCTION;PREFIX" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  set(lines "")
  foreach(f ${E_FILES})
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(n ${f} NAME)
    string(APPEND lines "${E_PREFIX}${n}|${abs}\n")
    list(APPEND deps ${abs})
  endforeach()
  file(WRITE ${list_file} "${lines}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -DFUNCTION=${E_FUNCTION} -P ${TARNEL_EMBED_SCRIPT}
    DEPENDS ${deps} ${list_file} ${TARNEL_EMBED_SCRIPT}
    COMMENT "Embedding ${target}" VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
