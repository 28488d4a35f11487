# Public keys of the signed release statement, built into the updater. With none the
# updater reads no statement and installs what the product ini's signature allows;
# with one or two (the second lets a publisher roll to a new key) it refuses any
# release without a valid statement and never installs an older version than it has.
set(CORVANE_STATEMENT_PUBLIC_KEYS "" CACHE STRING
    "Release statement public key files (\"ed25519-public <hex>\"), one or two, separated by \";\"; empty: no statements")

list(LENGTH CORVANE_STATEMENT_PUBLIC_KEYS _statement_key_count)
if(_statement_key_count GREATER 2)
  message(FATAL_ERROR "CORVANE_STATEMENT_PUBLIC_KEYS: at most two keys (the current one and the next)")
endif()
set(_statement_key_lines "")
foreach(_key_file IN LISTS CORVANE_STATEMENT_PUBLIC_KEYS)
  if(NOT IS_ABSOLUTE "${_key_file}")
    set(_key_file "${CMAKE_SOURCE_DIR}/${_key_file}")
  endif()
  if(NOT EXISTS "${_key_file}")
    message(FATAL_ERROR "CORVANE_STATEMENT_PUBLIC_KEYS: ${_key_file} does not exist")
  endif()
  file(READ "${_key_file}" _key_text)
  string(STRIP "${_key_text}" _key_text)
  if(NOT _key_text MATCHES "^ed25519-public ([0-9a-fA-F]+)$")
    message(FATAL_ERROR "CORVANE_STATEMENT_PUBLIC_KEYS: ${_key_file} is not a release statement public key file")
  endif()
  string(LENGTH "${CMAKE_MATCH_1}" _hex_length)
  if(NOT _hex_length EQUAL 64)
    message(FATAL_ERROR "CORVANE_STATEMENT_PUBLIC_KEYS: ${_key_file} does not hold a 32-byte key")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" _hex)
  string(APPEND _statement_key_lines "        QByteArray::fromHex(\"${_hex}\"),\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_key_file}")
endforeach()

set(_statement_keys_cpp "${CMAKE_BINARY_DIR}/generated/statementkeys.cpp")
set(_statement_keys_text "// Generated from CORVANE_STATEMENT_PUBLIC_KEYS; do not edit.
#include \"releasestatement.h\"

QList<QByteArray> builtInStatementKeys()
{
    return QList<QByteArray>{
${_statement_key_lines}    };
}
")
# Written only when it changes, so a new configure run does not rebuild the program.
if(EXISTS "${_statement_keys_cpp}")
  file(READ "${_statement_keys_cpp}" _old_statement_keys_text)
else()
  set(_old_statement_keys_text "")
endif()
if(NOT _old_statement_keys_text STREQUAL _statement_keys_text)
  file(WRITE "${_statement_keys_cpp}" "${_statement_keys_text}")
endif()
target_sources(corvane_crypto PRIVATE "${_statement_keys_cpp}")
