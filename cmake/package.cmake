# The Debian package, made from the i386 build: `cpack -G DEB` in build/i386.
# It holds whatever the install() rules install, under /usr.
#
# Its architecture is amd64: oldhost and the empty x86-64 twins are x86-64
# files. The i386 libraries are only data to an amd64
# machine, mapped into old programs by the i386 loader. That loader comes
# with the i386 C library of Debian's multiarch (libc6:i386, after
# dpkg --add-architecture i386) rather than libc6-i386: an old program's
# other i386 libraries (its C++ runtime, X11, ...) come from multiarch and
# need it anyway, and it is the loader that expands the $LIB in LD_PRELOAD
# to lib/i386-linux-gnu (libc6-i386's own expands it to lib32). Where both
# are installed, multiarch's holds /lib/ld-linux.so.2.

# Everything the package needs on the machine is computed when it is packed
# (package-finish.cmake, with dpkg-shlibdeps), so that a package built on a
# newer system asks for the C library its files were linked against: oldhost
# is an x86-64 program on the C library alone (libc6); tidfreeze.so,
# pastlink.so and wideino.so need the i386 C library (libc6:i386), which also brings the
# i386 loader that --check runs in its trace mode. The emulator that
# --check asks for its version, where 32-bit programs run under one, is the
# machine's (no dependency), and /bin/sh, run for a file the kernel cannot
# start as execvp does, is essential.

if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()

set(CPACK_PACKAGE_NAME oldhost)
set(CPACK_PACKAGE_CONTACT "oldhost maintainers <maintainers@users.noreply.c-seed-d528265b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "run old 32-bit x86 programs on a current C library")
set(CPACK_PACKAGE_DESCRIPTION [[
The oldhost command runs an older 32-bit x86 Linux program with three
libraries preloaded: tidfreeze.so makes SIGSTOP and SIGCONT sent to one
thread with pthread_kill stop and continue that thread alone; pastlink.so
supplies an older C++ runtime's allocation entry points, and a strcpy that
copies correctly between overlapping texts; wideino.so lets a program
built without large-file support list and stat files whose inode numbers
do not fit in 32 bits, and check free space on large volumes. It also lets
such a program load plugins that ask for an executable stack.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# No ldconfig trigger: Debian's rule asks for one from a package that puts
# shared libraries where the loader searches (its default folders and those
# of ld.so.conf), and ours are in lib/TRIPLET/oldhost/, which it never
# searches: LD_PRELOAD names them by path.

# What every Debian package carries in /usr/share/doc/oldhost: the copyright
# in Debian's machine-readable format, made from LICENSE (Debian names the
# MIT licence's usual text "Expat"), and the changelog (changelog.gz, as for
# a package made here and not from an upstream's release), whose first entry
# must be the version packed. And lintian's overrides, for what is meant.
set(package_doc ${CMAKE_BINARY_DIR}/package-doc)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE ${package_doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: oldhost

Files: *
Copyright: 2026 oldhost developers
License: Expat
 ${license}
")
set(changelog ${CMAKE_CURRENT_LIST_DIR}/package/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${changelog} ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
string(REPLACE "." "[.]" version_pattern "${CPACK_PACKAGE_VERSION}")
if(NOT changelog_head MATCHES "^oldhost [(]${version_pattern}[)] ")
  message(FATAL_ERROR "cmake/package/changelog: its first entry is not for "
                      "${CPACK_PACKAGE_VERSION}, the project's version: ${changelog_head}")
endif()
install(FILES ${package_doc}/copyright ${changelog} DESTINATION share/doc/oldhost)
# What the launcher and the manual send a user to where the kernel runs no
# 32-bit x86 programs: it installs and registers a sound emulator.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/setup-emulator.sh
  DESTINATION share/oldhost RENAME setup-emulator)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/lintian-overrides
  DESTINATION share/lintian/overrides RENAME oldhost)

# Programs and libraries stripped, manual pages and the changelog
# compressed, as Debian packages have them: done on the files CPack has
# installed, before it packs.
set(CPACK_OLDHOST_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-finish.cmake)

set(CPACK_GENERATOR DEB)
include(CPack)
