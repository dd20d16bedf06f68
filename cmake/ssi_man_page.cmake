# ssi_man_page(<target> <section> FROM_PROGRAM <option>)
# ssi_man_page(<target> <section> SOURCE <file.in>)
#
# The manual page of an executable target, compressed as Debian wants it, made at build time (part
# of `all`) and installed into share/man/man<section>:
#
# - FROM_PROGRAM: the program writes its own page (roff) on standard output when given <option>,
#   from the same table its --help comes from, so the page follows the program;
# - SOURCE: a page written by hand, with @PROJECT_VERSION@ filled in.
#
# With -DSSI_MAN_PAGES=OFF the call does nothing.
find_program(GZIP_EXECUTABLE gzip REQUIRED)

function(ssi_man_page target section)
  if(NOT SSI_MAN_PAGES)
    return()
  endif()
  cmake_parse_arguments(M "" "FROM_PROGRAM;SOURCE" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(page ${dir}/${target}.${section})
  if(M_FROM_PROGRAM)
    # Leak checks off, for the sanitizer build; no display is needed.
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
              sh -c "\"$1\" ${M_FROM_PROGRAM} > \"$2\"" sh $<TARGET_FILE:${target}> ${page}
      COMMAND ${GZIP_EXECUTABLE} -9nf ${page}
      DEPENDS ${target}
      COMMENT "Manual page of ${target}"
      VERBATIM)
  elseif(M_SOURCE)
    configure_file(${M_SOURCE} ${page} @ONLY)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${GZIP_EXECUTABLE} -9nkf ${page}
      DEPENDS ${page} ${M_SOURCE}
      COMMENT "Manual page of ${target}"
      VERBATIM)
  else()
    message(FATAL_ERROR "ssi_man_page(${target}): FROM_PROGRAM or SOURCE is needed")
  endif()
  add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
  include(GNUInstallDirs)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
