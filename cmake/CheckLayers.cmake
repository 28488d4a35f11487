# Fails when a source under SOURCE_DIR/src includes a header of a layer it may not use.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
# The layers and what each may include, as the libraries in src/CMakeLists.txt link them.
# src/app/main.cpp is the program itself and may include every layer.
cmake_minimum_required(VERSION 3.21)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: set SOURCE_DIR")
endif()

set(_layers tasks crypto net update app ui)
set(_allowed_tasks  tasks)
set(_allowed_crypto tasks crypto)
set(_allowed_net    tasks net)
set(_allowed_update tasks crypto net update)
set(_allowed_app    tasks crypto net update app)
set(_allowed_ui     tasks crypto net update app ui)

# Which layer each header belongs to, by its file name (includes name no folder).
foreach(_layer IN LISTS _layers)
  file(GLOB _headers RELATIVE ${SOURCE_DIR}/src/${_layer} ${SOURCE_DIR}/src/${_layer}/*.h)
  foreach(_header IN LISTS _headers)
    set(_owner_${_header} ${_layer})
  endforeach()
endforeach()

set(_violations "")
foreach(_layer IN LISTS _layers)
  file(GLOB _sources ${SOURCE_DIR}/src/${_layer}/*.h ${SOURCE_DIR}/src/${_layer}/*.cpp)
  foreach(_source IN LISTS _sources)
    if(_source MATCHES "/src/app/main\\.cpp$")
      continue()
    endif()
    file(STRINGS ${_source} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" _included "${_line}")
      get_filename_component(_name "${_included}" NAME)
      # Generated headers and the libraries' own are no layer's.
      if(NOT DEFINED _owner_${_name})
        continue()
      endif()
      set(_owner ${_owner_${_name}})
      if(NOT _owner IN_LIST _allowed_${_layer})
        file(RELATIVE_PATH _shown ${SOURCE_DIR} ${_source})
        string(APPEND _violations "  ${_shown} (${_layer}) includes ${_included} (${_owner})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  message(FATAL_ERROR "Includes against the layering (a layer may include only the layers beneath it):\n${_violations}")
endif()
message(STATUS "Layering holds: no source includes a header of a higher layer")
