# A Debian package of what `cmake --install` installs: `cpack -G DEB` in the build directory writes
# kolv_<version>_<arch>.deb. The Depends field is computed by dpkg-shlibdeps (from dpkg-dev) from the
# libraries the programs link, so it follows whatever the build linked against. One path differs from
# `cmake --install`: the zsh completions move to where Debian's zsh looks (debianZsh.cmake).
set(KOLV_PACKAGE_MAINTAINER "kolv maintainers <kolv@example.org>"
  CACHE STRING "Maintainer field of the Debian package: a name and an e-mail address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOLV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "build reproducible packages and keep signed repositories of them")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kolv-builder runs a package directory's download, prepare, build and install scripts and packs\n"
  "the installed tree into a reproducible .kolv.tar.gz file: the same input gives the same bytes.\n"
  "kolv-repo keeps repositories of such packages: a packages/ directory beside an SQLite index,\n"
  "signed with an Ed25519 key so that clients can check what they download.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian ships programs without their debugging sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debianZsh.cmake)
include(CPack)
