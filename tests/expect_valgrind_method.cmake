# Runs `program` (with `arguments`, a ;-list) under valgrind's callgrind and
# passes when the program does and strcpy copied by `method` (copy_words,
# copy_sse2 ...): the function appears in callgrind's profile. So the CPU's
# method, not the plain one, runs under the tools that do not judge reads
# (its first mention, as the function called or calling, names it).
set(profile ${CMAKE_CURRENT_BINARY_DIR}/callgrind.${method}.${cpu}.out)
execute_process(COMMAND ${valgrind} --tool=callgrind --callgrind-out-file=${profile} --error-exitcode=99
                        ${program} ${arguments}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status under callgrind: ${status}")
endif()
file(STRINGS ${profile} functions REGEX "^c?fn=.*[^a-z_]${method}[(]")
file(REMOVE ${profile})
if(NOT functions)
  message(FATAL_ERROR "strcpy did not copy by ${method} under callgrind")
endif()
