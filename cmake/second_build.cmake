# A build for the other architecture beside this one: the x86-64 launcher in
# the i386 build, the i386 libraries and test programs in the sanitizer
# build. CMake gives a project one compiler per language, so the other
# architecture is a project of its own in BINARY_DIR (its own cache and
# compile_commands.json), configured now, with this one, rather than at build
# time as an ExternalProject would be: so its files' paths are known to the
# tests defined here, and a configuring error shows where a newcomer looks.
# Every build of this project then builds TARGETS there (its default ones
# when none are named), then runs the commands after THEN.
#
#   add_second_build(NAME SOURCE_DIR dir BINARY_DIR dir [CMAKE_ARGS arg...]
#                    [TARGETS target...] [THEN COMMAND cmd... [COMMAND cmd...]])
function(add_second_build name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE_DIR;BINARY_DIR" "CMAKE_ARGS;TARGETS;THEN")
  set(export_commands OFF)
  if(CMAKE_EXPORT_COMPILE_COMMANDS)
    set(export_commands ON)
  endif()
  message(STATUS "Configuring ${arg_BINARY_DIR}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${arg_SOURCE_DIR} -B ${arg_BINARY_DIR} -G ${CMAKE_GENERATOR}
            -DCMAKE_EXPORT_COMPILE_COMMANDS=${export_commands} ${arg_CMAKE_ARGS}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Configuring ${arg_BINARY_DIR} failed (above)")
  endif()
  # The build tool's own check of what changed decides what is built there;
  # make hands its job slots on to a make it runs as $(MAKE).
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(build $(MAKE) -C ${arg_BINARY_DIR} ${arg_TARGETS})
  elseif(arg_TARGETS)
    set(build ${CMAKE_COMMAND} --build ${arg_BINARY_DIR} --target ${arg_TARGETS})
  else()
    set(build ${CMAKE_COMMAND} --build ${arg_BINARY_DIR})
  endif()
  add_custom_target(${name} ALL
    COMMAND ${build}
    ${arg_THEN}
    USES_TERMINAL
    VERBATIM)
endfunction()
