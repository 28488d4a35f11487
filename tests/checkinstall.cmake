# Installs the build tree BUILD_DIR into a fresh prefix, then checks that every
# program, catalogue and manual page lands where it belongs and that the installed
# updater runs. MAN_PAGES: whether the build made manual pages (help2man found).
#   cmake -DBUILD_DIR=build -DMAN_PAGES=1 -P tests/checkinstall.cmake
if(NOT BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()
set(_tmp "$ENV{TMPDIR}")
if(NOT _tmp)
  set(_tmp /tmp)
endif()
string(RANDOM LENGTH 10 _suffix)
set(_root "${_tmp}/corvane-install-check-${_suffix}")
set(_failures "")

function(_install prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    file(REMOVE_RECURSE "${_root}")
    message(FATAL_ERROR "cmake --install ${ARGN} failed (${_rc}):\n${_out}\n${_err}")
  endif()
endfunction()

macro(_expect prefix relative)
  if(NOT EXISTS "${prefix}/${relative}" OR IS_DIRECTORY "${prefix}/${relative}")
    list(APPEND _failures "missing: ${relative}")
  endif()
endmacro()

# Everything into one prefix.
set(_all "${_root}/all")
_install("${_all}")
set(_expected
    update translations/update_de.qm translations/qtbase_de.qm
    bin/corvane-release bin/corvane-update-server
    share/corvane-update-server/update-server.example.ini
    lib/systemd/system/corvane-update-server.service)
if(MAN_PAGES)
  list(APPEND _expected share/man/man1/update.1 share/man/man1/corvane-release.1
                        share/man/man8/corvane-update-server.8)
endif()
foreach(_file ${_expected})
  _expect("${_all}" "${_file}")
endforeach()

# The installed updater runs and is the updater.
execute_process(COMMAND "${_all}/update" --version RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^Corvane 3 Client Update ")
  list(APPEND _failures "installed update --version: status ${_rc}, output '${_out}${_err}'")
endif()
# The service unit names the program where it was installed.
if(EXISTS "${_all}/lib/systemd/system/corvane-update-server.service")
  file(READ "${_all}/lib/systemd/system/corvane-update-server.service" _unit)
  if(NOT _unit MATCHES "ExecStart=${_all}/bin/corvane-update-server ")
    list(APPEND _failures "the unit does not start ${_all}/bin/corvane-update-server")
  endif()
endif()
if(MAN_PAGES)
  file(READ "${_all}/share/man/man8/corvane-update-server.8" _page)
  if(NOT _page MATCHES "\\.TH CORVANE-UPDATE-SERVER \"8\"" OR NOT _page MATCHES "SIGUSR1")
    list(APPEND _failures "corvane-update-server.8 is not the server's page")
  endif()
  file(READ "${_all}/share/man/man1/update.1" _page)
  if(NOT _page MATCHES "nouser" OR NOT _page MATCHES "update\\.log")
    list(APPEND _failures "update.1 lacks the command line or the log file")
  endif()
endif()

# A client installation takes the updater alone; a server machine the server alone.
set(_client "${_root}/client")
_install("${_client}" --component updater)
_expect("${_client}" update)
_expect("${_client}" translations/update_de.qm)
set(_server "${_root}/server")
_install("${_server}" --component update-server)
_expect("${_server}" bin/corvane-update-server)
foreach(_stray "${_client}/bin" "${_server}/update" "${_server}/bin/corvane-release")
  if(EXISTS "${_stray}")
    list(APPEND _failures "installed by the wrong component: ${_stray}")
  endif()
endforeach()

file(REMOVE_RECURSE "${_root}")
if(_failures)
  list(JOIN _failures "\n  " _text)
  message(FATAL_ERROR "install check failed:\n  ${_text}")
endif()
message(STATUS "install check passed")
