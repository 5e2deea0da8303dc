# Run by CPack on the files it has installed for the package, before it
# packs them: libraries stripped of what only a debugger reads, manual pages
# compressed, as in any Debian package.

file(GLOB_RECURSE libraries "${CPACK_TEMPORARY_DIRECTORY}/*.so")
foreach(library IN LISTS libraries)
  execute_process(
    COMMAND ${CPACK_OLDHOST_STRIP} --strip-unneeded --remove-section=.comment ${library}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB_RECURSE manuals "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*")
list(FILTER manuals EXCLUDE REGEX "[.]gz$")
foreach(manual IN LISTS manuals)
  execute_process(COMMAND gzip -9n ${manual} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
