# What `cmake --install` puts under the prefix: the two programs, their shell completion scripts,
# and the example package with the format notes in the documentation directory. Tests, benchmarks and
# fuzz targets stay in the build tree. The man pages install from docs/man.
include(GNUInstallDirs)

install(TARGETS kolv-repo kolv-builder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The completion scripts come from the built programs themselves, so they always match the command
# tree; each file carries the name its shell looks for when it loads completions on demand.
set(KOLV_COMPLETION_DIR ${PROJECT_BINARY_DIR}/completions)
set(KOLV_COMPLETION_FILES)
foreach(program kolv-repo kolv-builder)
  set(bash ${KOLV_COMPLETION_DIR}/bash/${program})
  set(zsh ${KOLV_COMPLETION_DIR}/zsh/_${program})
  set(fish ${KOLV_COMPLETION_DIR}/fish/${program}.fish)
  set(commands)
  foreach(shell bash zsh fish)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DSHELL_NAME=${shell}
      -DOUTPUT=${${shell}} -P ${PROJECT_SOURCE_DIR}/cmake/writeCompletion.cmake)
  endforeach()
  add_custom_command(OUTPUT ${bash} ${zsh} ${fish}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KOLV_COMPLETION_DIR}/bash ${KOLV_COMPLETION_DIR}/zsh
      ${KOLV_COMPLETION_DIR}/fish
    ${commands}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/writeCompletion.cmake
    COMMENT "Writing the shell completion scripts of ${program}"
    VERBATIM)
  list(APPEND KOLV_COMPLETION_FILES ${bash} ${zsh} ${fish})
  install(FILES ${bash} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${zsh} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
  install(FILES ${fish} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endforeach()
add_custom_target(kolv_completions ALL DEPENDS ${KOLV_COMPLETION_FILES})

# The example's stage scripts must stay executable for kolv-builder to run them; the permissions are
# spelled out rather than copied from the checkout, whose umask may differ.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/hello
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN "*.sh"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(EXISTS ${PROJECT_SOURCE_DIR}/docs/repository-format.md)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/repository-format.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
