# vz_script_literals(<out-var> <file>...)
# The bridge's scripts compiled into the program: each file's text as a C++ raw string literal,
# the literals separated by commas, for a generated source to place in an initializer. The files
# become configure dependencies, so an edited script is compiled in again.
function(vz_script_literals out)
  set(literals "")
  foreach(f IN LISTS ARGN)
    file(READ ${f} js)
    if(literals)
      string(APPEND literals ",\n")
    endif()
    string(APPEND literals "      R\"vzjs(${js})vzjs\"")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(${out} "${literals}" PARENT_SCOPE)
endfunction()
