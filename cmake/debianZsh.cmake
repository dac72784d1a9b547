# Run by cpack between staging and packing (CPACK_PRE_BUILD_SCRIPTS): Debian's zsh does not search
# /usr/share/zsh/site-functions, it looks for packaged completions in /usr/share/zsh/vendor-completions.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/zsh)
if(CPACK_GENERATOR STREQUAL "DEB" AND IS_DIRECTORY ${staged}/site-functions)
  file(RENAME ${staged}/site-functions ${staged}/vendor-completions)
endif()
