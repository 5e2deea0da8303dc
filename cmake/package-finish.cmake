# Run by CPack on the files it has installed for the package, before it
# packs them: programs and libraries stripped of what only a debugger reads,
# manual pages and the changelog compressed, as in any Debian package.

file(GLOB_RECURSE files "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS files)
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46" AND NOT IS_SYMLINK ${file})
    execute_process(
      COMMAND ${CPACK_OLDHOST_STRIP} --strip-unneeded --remove-section=.comment ${file}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

list(FILTER files INCLUDE REGEX "/share/man/|/share/doc/oldhost/changelog$")
list(FILTER files EXCLUDE REGEX "[.]gz$")
foreach(file IN LISTS files)
  execute_process(COMMAND gzip -9n ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
