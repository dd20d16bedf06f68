# ssi_man_page(<target> <section> NAME "<one line: what the program does>")
#
# Makes the manual page of an executable target from its --help and --version output with
# help2man, at build time (part of `all`), compressed as Debian wants it, and installs it into
# share/man/man<section>. Call it once after add_executable, e.g.
#
#   ssi_man_page(ssi-cli 1 NAME "read, write and verify SSI encoders from the command line")
#
# The program must answer --help and --version on standard output without a display: help2man
# runs it with DISPLAY and WAYLAND_DISPLAY unset (and leak checks off, for the sanitizer build).
# It is run by its bare name from PATH, so the page shows "ssi-cli" and not the build directory.
# With -DSSI_MAN_PAGES=OFF the call does nothing.
find_program(HELP2MAN_EXECUTABLE help2man)
find_program(GZIP_EXECUTABLE gzip REQUIRED)

function(ssi_man_page target section)
  if(NOT SSI_MAN_PAGES)
    return()
  endif()
  cmake_parse_arguments(M "" "NAME" "" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "ssi_man_page(${target}): NAME \"what it does\" is needed for the page")
  endif()
  if(NOT HELP2MAN_EXECUTABLE OR NOT GZIP_EXECUTABLE)
    message(FATAL_ERROR "ssi_man_page(${target}): help2man and gzip are needed "
                        "(make deps installs them, or configure with -DSSI_MAN_PAGES=OFF)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(page ${dir}/${target}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            "PATH=$<TARGET_FILE_DIR:${target}>:$ENV{PATH}" ASAN_OPTIONS=detect_leaks=0
            ${HELP2MAN_EXECUTABLE} --no-info --section=${section} --name=${M_NAME}
            --output=${page} ${target}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${page}
    DEPENDS ${target}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  include(GNUInstallDirs)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
