# The Debian package, made from the i386 build: `cpack -G DEB` in build/i386.
# It holds whatever the install() rules install, under /usr.
#
# Its architecture is amd64: the launcher runs there, and the quiet
# companions are x86-64 libraries. The i386 libraries are only data to an
# amd64 machine, mapped into old programs by the i386 loader. That loader
# comes with the i386 C library of Debian's multiarch (libc6:i386, after
# dpkg --add-architecture i386) rather than libc6-i386: an old program's
# other i386 libraries (its C++ runtime, X11, ...) come from multiarch and
# need it anyway. The two install side by side.

# Everything the package needs on the machine, in one place: the i386 C
# library for the libraries, and what the launcher runs (listed although
# Debian counts some of it as essential, so that this list says what the
# launcher needs).
set(OLDHOST_PACKAGE_DEPENDS
  "libc6:i386 (>= 2.34)" # the i386 loader and the only library the libraries need
  "libc6 (>= 2.34)"      # oldhost-inspect, the launcher's x86-64 helper
  "bash (>= 5.1)"        # the launcher
  coreutils              # readlink (a launcher reached through a link); sort, paste (--check)
  libc-bin)              # ldconfig -p: the system's libraries, for --stand-in

if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()

set(CPACK_PACKAGE_NAME oldhost)
set(CPACK_PACKAGE_CONTACT "oldhost maintainers <maintainers@users.noreply.c-seed-d528265b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run old 32-bit x86 programs on a current C library")
set(CPACK_PACKAGE_DESCRIPTION [[
The oldhost command runs an older 32-bit x86 Linux program with two
libraries preloaded: tidfreeze.so makes SIGSTOP and SIGCONT sent to one
thread with pthread_kill stop and continue that thread alone; pastlink.so
supplies an older C++ runtime's allocation entry points, and a strcpy that
copies correctly between overlapping texts.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
list(JOIN OLDHOST_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's rule for a package that puts shared libraries in a folder of the
# loader's cache (here the i386 one): refresh the cache when it comes and
# when it goes. (The cache lists only lib*.so names, so none of ours.)
set(package_control ${CMAKE_BINARY_DIR}/package-control)
file(WRITE ${package_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_control}/triggers)

# Programs and libraries stripped, manual pages compressed, as Debian
# packages have them: done on the files CPack has installed, before it packs.
set(CPACK_OLDHOST_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)

set(CPACK_GENERATOR DEB)
include(CPack)
