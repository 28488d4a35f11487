# Manual pages written by help2man from a program's own --help, so they never
# drift from it. help2man runs the freshly built program at build time.
find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(WARNING "help2man not found (Debian package help2man): no manual pages are built or installed")
endif()

# corvane_add_man_page(TARGET SECTION DESCRIPTION [INCLUDE FILE] [COMPONENT NAME])
#   Builds man/<program>.<section> from TARGET's --help with every build and installs it
#   into share/man/man<section>. INCLUDE adds help2man sections (FILES, SEE ALSO, ...).
function(corvane_add_man_page target section description)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "INCLUDE;COMPONENT" "")
  if(NOT HELP2MAN_PROGRAM)
    return()
  endif()
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_page ${CMAKE_BINARY_DIR}/man/${_name}.${section})
  set(_include "")
  if(arg_INCLUDE)
    set(_include --include=${arg_INCLUDE})
  endif()
  add_custom_command(
      OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      # A sanitizer build's program would report the toolkit's process-lifetime caches at exit.
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
              ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --section=${section} --name=${description}
              ${_include} --output=${_page} $<TARGET_FILE:${target}>
      DEPENDS ${target} ${arg_INCLUDE}
      COMMENT "Manual page ${_name}(${section})"
      VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${_page})
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT ${target})
  endif()
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${arg_COMPONENT})
endfunction()
