# tarn_add_program(<name> SOURCES <files...> LIBS <libs...>)
# Adds one deliverable. Deliverables land in <build>/bin, are linked
# statically when TARN_STATIC is on, and join the `tarn_programs` target
# that the program tests depend on.
add_custom_target(tarn_programs)

function(tarn_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARN_PROGRAMS)
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE -Wl,--gc-sections)
  if(TARN_STATIC)
    target_link_options(${name} PRIVATE -static)
  endif()
  add_dependencies(tarn_programs ${name})
endfunction()
