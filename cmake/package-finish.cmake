# Run by CPack on the files it has installed for the package, before it
# packs them: programs and libraries stripped of what only a debugger reads,
# manual pages and the changelog compressed, as in any Debian package; and
# the package's dependencies, computed from what its programs and libraries
# ask of the C library.

# Links are listed, never followed: lib32/oldhost leads into the i386 folder,
# whose files are each listed once, by their own path.
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE files "${CPACK_TEMPORARY_DIRECTORY}/*")
set(x86_64_elf_files)
set(i386_elf_files)
foreach(file IN LISTS files)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(
      COMMAND ${CPACK_OLDHOST_STRIP} --strip-unneeded --remove-section=.comment ${file}
      COMMAND_ERROR_IS_FATAL ANY)
    if(file MATCHES "/lib/i386-linux-gnu/")
      list(APPEND i386_elf_files ${file})
    else()
      list(APPEND x86_64_elf_files ${file})
    endif()
  endif()
endforeach()

list(FILTER files INCLUDE REGEX "/share/man/|/share/doc/oldhost/changelog$")
list(FILTER files EXCLUDE REGEX "[.]gz$")
foreach(file IN LISTS files)
  execute_process(COMMAND gzip -9n ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# dpkg-shlibdeps names, for the libraries FILES need, the packages that hold
# them and the least version of each that has every symbol version asked
# for (from the symbols files those packages install). It reads nothing of
# a package being built but needs its debian/control to exist.
function(shlibdeps out)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: the package's dependencies are computed with it "
                        "(apt-get install dpkg-dev)")
  endif()
  set(dir ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
  file(MAKE_DIRECTORY ${dir}/debian)
  file(TOUCH ${dir}/debian/control)
  list(TRANSFORM ARGN PREPEND -e)
  execute_process(COMMAND ${DPKG_SHLIBDEPS} -O ${ARGN}
    WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${errors}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${found}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# oldhost and the empty x86-64 libraries: what they need of this machine's
# own architecture (libc6 alone, as things are).
shlibdeps(x86_64_depends ${x86_64_elf_files})
# The i386 libraries are loaded into old programs by the i386 loader, so the
# packages that hold what they need are of that architecture: every name
# dpkg-shlibdeps gives is qualified with :i386 (libc6:i386, which also
# brings that loader, /lib/ld-linux.so.2). It names the package whose
# symbols file it found: the i386 C library of Debian's multiarch where it
# is installed, else g++-multilib's libc6-i386, an amd64 package, which
# qualified would name a package that does not exist.
shlibdeps(i386_found ${i386_elf_files})
if(NOT i386_found MATCHES "(^|, )libc6( |,|$)")
  message(FATAL_ERROR "dpkg-shlibdeps found no i386 C library of Debian's multiarch for the i386 libraries "
                      "(it names: '${i386_found}'), which the package depends on. As root: "
                      "dpkg --add-architecture i386 && apt-get update && apt-get install libc6:i386 "
                      "(scripts/setup.sh does it), then run cpack again.")
endif()
if(NOT x86_64_depends MATCHES "(^|, )libc6( |,|$)")
  message(FATAL_ERROR "dpkg-shlibdeps found no C library for oldhost (it names: '${x86_64_depends}'). "
                      "Its symbols file comes with libc6: as root, apt-get install --reinstall libc6, then run cpack again.")
endif()
string(REGEX REPLACE "([^ ,|()][^ ,|()]*)( \\(|,|$| \\|)" "\\1:i386\\2" i386_depends "${i386_found}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${i386_depends}, ${x86_64_depends}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
