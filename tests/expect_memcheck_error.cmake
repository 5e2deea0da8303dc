# Runs `host` with the argument `fault` under `valgrind` (memcheck), and
# passes when memcheck exits with its error status, 99 (apart from any the
# host returns), and its report holds `report`.
execute_process(COMMAND ${valgrind} --error-exitcode=99 ${host} ${fault}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 99)
  message(FATAL_ERROR "memcheck's exit status: ${status}, not its error status 99")
endif()
string(FIND "${err}" "${report}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "memcheck did not report \"${report}\"")
endif()
