# Authenticode signing (SHA-256) of what the Windows build ships: the
# overlay's program, the installer's uninstaller and the installer itself,
# with osslsigncode.
#
# With ORVANE_SIGNING_PFX (a PKCS#12 file holding the code-signing
# certificate and its key) the build signs with it; its password comes from
# the file ORVANE_SIGNING_PASSWORD_FILE or from the environment variable
# named by ORVANE_SIGNING_PASSWORD_ENV when configuring and building (neither:
# no password).
# A certificate that is missing, expired, not for code signing or not opened
# by that password stops the configure step and the build, saying which.
# Without it the build makes a throwaway self-signed certificate with openssl
# in its own folder, so that every build is signed and its signatures can be
# checked; nothing of it is kept in the repository, and Windows trusts it no
# more than an unsigned file.
#
# With ORVANE_SIGNING_TIMESTAMP_URL each signature gets an RFC 3161 timestamp
# from that server, which keeps it valid after the certificate expires.
#
# Included by cmake/Windows.cmake; the build steps run this file as a script
# (cmake -P) with ORVANE_SIGN_ACTION set to "certificate" or "sign".

# --- Shared by both modes -------------------------------------------------------

# Stops with `problem` about the certificate (configure step or build).
function(_orvane_signing_fail problem)
  message(FATAL_ERROR "Code signing: ${problem}")
endfunction()

# Sets `out_var` to the name of a file holding the PFX's password, made
# readable only by its owner when it comes from the environment (the caller
# removes it again with _orvane_forget_password).
function(_orvane_password_file out_var)
  if(ORVANE_SIGNING_PASSWORD_FILE)
    if(NOT EXISTS "${ORVANE_SIGNING_PASSWORD_FILE}")
      _orvane_signing_fail("the password file ${ORVANE_SIGNING_PASSWORD_FILE} (ORVANE_SIGNING_PASSWORD_FILE) does not exist")
    endif()
    set(${out_var} "${ORVANE_SIGNING_PASSWORD_FILE}" PARENT_SCOPE)
    return()
  endif()
  set(_file "${ORVANE_SIGNING_DIR}/password-${ORVANE_SIGN_STEP}")
  file(REMOVE "${_file}")
  file(TOUCH "${_file}")
  file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
  if(ORVANE_SIGNING_PASSWORD_ENV)
    if(NOT DEFINED ENV{${ORVANE_SIGNING_PASSWORD_ENV}})
      _orvane_signing_fail("the environment variable ${ORVANE_SIGNING_PASSWORD_ENV} (ORVANE_SIGNING_PASSWORD_ENV), which should hold the certificate's password, is not set")
    endif()
    file(WRITE "${_file}" "$ENV{${ORVANE_SIGNING_PASSWORD_ENV}}")
  endif()
  set(${out_var} "${_file}" PARENT_SCOPE)
endfunction()

function(_orvane_forget_password file)
  if(NOT file STREQUAL ORVANE_SIGNING_PASSWORD_FILE)
    file(REMOVE "${file}")
  endif()
endfunction()

# Checks the real certificate: present, opened by its password, valid now,
# meant for code signing.
function(_orvane_check_certificate)
  set(_pfx "${ORVANE_SIGNING_PFX}")
  if(NOT EXISTS "${_pfx}" OR IS_DIRECTORY "${_pfx}")
    _orvane_signing_fail("the certificate ${_pfx} (ORVANE_SIGNING_PFX) does not exist")
  endif()
  _orvane_password_file(_password)
  set(_pem "${ORVANE_SIGNING_DIR}/certificate-${ORVANE_SIGN_STEP}.pem")
  # PFX files exported by older Windows versions use ciphers that OpenSSL 3
  # keeps in its legacy provider.
  foreach(_legacy "" "-legacy")
    execute_process(
      COMMAND "${ORVANE_OPENSSL}" pkcs12 ${_legacy} -in "${_pfx}" -passin "file:${_password}" -nokeys -clcerts
        -out "${_pem}"
      RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _error)
    if(_status EQUAL 0)
      break()
    endif()
  endforeach()
  _orvane_forget_password("${_password}")
  if(NOT _status EQUAL 0)
    if(ORVANE_SIGNING_PASSWORD_FILE)
      set(_source "the file ${ORVANE_SIGNING_PASSWORD_FILE}")
    elseif(ORVANE_SIGNING_PASSWORD_ENV)
      set(_source "the environment variable ${ORVANE_SIGNING_PASSWORD_ENV}")
    else()
      set(_source "an empty password (neither ORVANE_SIGNING_PASSWORD_FILE nor ORVANE_SIGNING_PASSWORD_ENV is set)")
    endif()
    _orvane_signing_fail("the certificate ${_pfx} cannot be opened with the password from ${_source}: wrong password, or not a PKCS#12 file")
  endif()
  execute_process(COMMAND "${ORVANE_OPENSSL}" x509 -in "${_pem}" -noout -enddate
    OUTPUT_VARIABLE _end OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "notAfter=" "" _end "${_end}")
  execute_process(COMMAND "${ORVANE_OPENSSL}" x509 -in "${_pem}" -noout -checkend 0
    RESULT_VARIABLE _valid OUTPUT_QUIET ERROR_QUIET)
  if(NOT _valid EQUAL 0)
    file(REMOVE "${_pem}")
    _orvane_signing_fail("the certificate in ${_pfx} expired on ${_end}")
  endif()
  execute_process(COMMAND "${ORVANE_OPENSSL}" x509 -in "${_pem}" -noout -ext extendedKeyUsage
    RESULT_VARIABLE _has_usage OUTPUT_VARIABLE _usage ERROR_QUIET)
  file(REMOVE "${_pem}")
  # A certificate without the extension is good for every purpose.
  if(_has_usage EQUAL 0 AND _usage MATCHES "Extended Key Usage" AND NOT _usage MATCHES "Code Signing")
    string(REGEX REPLACE ".*Extended Key Usage:[ \n]*" "" _usage "${_usage}")
    string(STRIP "${_usage}" _usage)
    _orvane_signing_fail("the certificate in ${_pfx} is not a code-signing certificate (it is for: ${_usage})")
  endif()
endfunction()

# Makes the throwaway certificate when there is none or it runs out within
# a week.
function(_orvane_make_throwaway)
  set(_cert "${ORVANE_SIGNING_DIR}/throwaway.pem")
  if(EXISTS "${ORVANE_SIGNING_PFX}" AND EXISTS "${_cert}")
    execute_process(COMMAND "${ORVANE_OPENSSL}" x509 -in "${_cert}" -noout -checkend 604800
      RESULT_VARIABLE _valid OUTPUT_QUIET ERROR_QUIET)
    if(_valid EQUAL 0)
      return()
    endif()
  endif()
  set(_key "${ORVANE_SIGNING_DIR}/throwaway-key.pem")
  string(RANDOM LENGTH 32 _password)
  file(REMOVE "${ORVANE_SIGNING_PASSWORD_FILE}")
  file(TOUCH "${ORVANE_SIGNING_PASSWORD_FILE}")
  file(CHMOD "${ORVANE_SIGNING_PASSWORD_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${ORVANE_SIGNING_PASSWORD_FILE}" "${_password}")
  execute_process(
    COMMAND "${ORVANE_OPENSSL}" req -x509 -newkey rsa:3072 -sha256 -nodes -days 90
      -subj "/CN=Orvane overlay local build (throwaway, not trusted)"
      -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature"
      -addext "extendedKeyUsage=codeSigning" -keyout "${_key}" -out "${_cert}"
    RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _error)
  if(_status EQUAL 0)
    execute_process(
      COMMAND "${ORVANE_OPENSSL}" pkcs12 -export -inkey "${_key}" -in "${_cert}" -out "${ORVANE_SIGNING_PFX}"
        -passout "file:${ORVANE_SIGNING_PASSWORD_FILE}"
      RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _error)
  endif()
  file(REMOVE "${_key}")
  if(NOT _status EQUAL 0)
    _orvane_signing_fail("openssl could not make the throwaway certificate:\n${_error}")
  endif()
endfunction()

# Signs `file` in place.
function(_orvane_sign_file file)
  _orvane_password_file(_password)
  set(_timestamp)
  if(ORVANE_SIGNING_TIMESTAMP_URL)
    set(_timestamp -ts "${ORVANE_SIGNING_TIMESTAMP_URL}")
  endif()
  execute_process(
    COMMAND "${ORVANE_OSSLSIGNCODE}" sign -pkcs12 "${ORVANE_SIGNING_PFX}" -readpass "${_password}" -h sha256
      -n "Orvane overlay" ${_timestamp} -in "${file}" -out "${file}.signed"
    RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
  _orvane_forget_password("${_password}")
  if(NOT _status EQUAL 0)
    file(REMOVE "${file}.signed")
    _orvane_signing_fail("osslsigncode could not sign ${file}:\n${_output}")
  endif()
  file(RENAME "${file}.signed" "${file}")
endfunction()

# --- Script mode: a build step ----------------------------------------------------

if(CMAKE_SCRIPT_MODE_FILE)
  include("${ORVANE_SIGNING_SETTINGS}")
  # Steps may run side by side: each keeps its passing files apart.
  string(MD5 ORVANE_SIGN_STEP "${ORVANE_SIGN_ACTION}${ORVANE_SIGN_FILE}")
  if(ORVANE_SIGN_ACTION STREQUAL "certificate")
    if(ORVANE_SIGNING_THROWAWAY)
      _orvane_make_throwaway()
    else()
      _orvane_check_certificate()
    endif()
  elseif(ORVANE_SIGN_ACTION STREQUAL "sign")
    _orvane_sign_file("${ORVANE_SIGN_FILE}")
  else()
    message(FATAL_ERROR "Signing.cmake: unknown ORVANE_SIGN_ACTION '${ORVANE_SIGN_ACTION}'")
  endif()
  return()
endif()

# --- Configure step ------------------------------------------------------------

set(ORVANE_SIGNING_PFX "" CACHE FILEPATH
  "Code-signing certificate with its key (PKCS#12 .pfx); empty: a throwaway self-signed one made by the build")
set(ORVANE_SIGNING_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of ORVANE_SIGNING_PFX")
set(ORVANE_SIGNING_PASSWORD_ENV "" CACHE STRING
  "Name of the environment variable holding the password of ORVANE_SIGNING_PFX when configuring and building")
set(ORVANE_SIGNING_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server for the signatures; empty: none")

set(ORVANE_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
file(MAKE_DIRECTORY "${ORVANE_SIGNING_DIR}")
file(CHMOD "${ORVANE_SIGNING_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# A cross build always signs; on Windows the tools are optional unless a
# certificate was given.
if(CMAKE_CROSSCOMPILING OR ORVANE_SIGNING_PFX)
  find_program(ORVANE_OSSLSIGNCODE osslsigncode REQUIRED)
  find_program(ORVANE_OPENSSL openssl REQUIRED)
else()
  find_program(ORVANE_OSSLSIGNCODE osslsigncode)
  find_program(ORVANE_OPENSSL openssl)
endif()

set(ORVANE_SIGNING OFF)
if(ORVANE_OSSLSIGNCODE AND ORVANE_OPENSSL)
  set(ORVANE_SIGNING ON)
  set(ORVANE_SIGNING_SETTINGS "${ORVANE_SIGNING_DIR}/settings.cmake")
  set(ORVANE_SIGNING_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
  if(ORVANE_SIGNING_PFX)
    set(ORVANE_SIGN_STEP configure)
    get_filename_component(ORVANE_SIGNING_PFX "${ORVANE_SIGNING_PFX}" ABSOLUTE)
    _orvane_check_certificate()
    set(_settings "set(ORVANE_SIGNING_THROWAWAY OFF)
set(ORVANE_SIGNING_PFX [==[${ORVANE_SIGNING_PFX}]==])
set(ORVANE_SIGNING_PASSWORD_FILE [==[${ORVANE_SIGNING_PASSWORD_FILE}]==])
set(ORVANE_SIGNING_PASSWORD_ENV [==[${ORVANE_SIGNING_PASSWORD_ENV}]==])
")
    set(ORVANE_SIGNING_CERTIFICATE_FILE "${ORVANE_SIGNING_PFX}")
    set(_made)
    message(STATUS "Signing with ${ORVANE_SIGNING_PFX}")
  else()
    set(_settings "set(ORVANE_SIGNING_THROWAWAY ON)
set(ORVANE_SIGNING_PFX [==[${ORVANE_SIGNING_DIR}/throwaway.pfx]==])
set(ORVANE_SIGNING_PASSWORD_FILE [==[${ORVANE_SIGNING_DIR}/throwaway.password]==])
set(ORVANE_SIGNING_PASSWORD_ENV \"\")
")
    set(ORVANE_SIGNING_CERTIFICATE_FILE "${ORVANE_SIGNING_DIR}/throwaway.pem")
    set(_made BYPRODUCTS "${ORVANE_SIGNING_CERTIFICATE_FILE}" "${ORVANE_SIGNING_DIR}/throwaway.pfx"
      "${ORVANE_SIGNING_DIR}/throwaway.password")
    message(STATUS "Signing with a throwaway self-signed certificate (${ORVANE_SIGNING_DIR}/throwaway.pem)")
  endif()
  string(APPEND _settings "set(ORVANE_SIGNING_DIR [==[${ORVANE_SIGNING_DIR}]==])
set(ORVANE_SIGNING_TIMESTAMP_URL [==[${ORVANE_SIGNING_TIMESTAMP_URL}]==])
set(ORVANE_OPENSSL [==[${ORVANE_OPENSSL}]==])
set(ORVANE_OSSLSIGNCODE [==[${ORVANE_OSSLSIGNCODE}]==])
")
  file(WRITE "${ORVANE_SIGNING_SETTINGS}" "${_settings}")

  # Makes the throwaway certificate, or checks the real one again, at every
  # build. What is signed depends on the certificate's file: a new
  # certificate signs everything again.
  add_custom_target(orvane_signing_certificate ALL
    COMMAND "${CMAKE_COMMAND}" -DORVANE_SIGN_ACTION=certificate "-DORVANE_SIGNING_SETTINGS=${ORVANE_SIGNING_SETTINGS}"
      -P "${ORVANE_SIGNING_SCRIPT}"
    ${_made}
    COMMENT "Checking the code-signing certificate"
    VERBATIM)

  # For the installer: NSIS signs the uninstaller it writes into the setup,
  # and the setup once written.
  set(_sign "\"${CMAKE_COMMAND}\" -DORVANE_SIGN_ACTION=sign \"-DORVANE_SIGNING_SETTINGS=${ORVANE_SIGNING_SETTINGS}\" \"-DORVANE_SIGN_FILE=%1\" -P \"${ORVANE_SIGNING_SCRIPT}\"")
  set(ORVANE_SIGNING_NSIS_INCLUDE "${ORVANE_SIGNING_DIR}/sign.nsh")
  file(WRITE "${ORVANE_SIGNING_NSIS_INCLUDE}" "!uninstfinalize '${_sign}' = 0\n!finalize '${_sign}' = 0\n")
else()
  message(STATUS "osslsigncode or openssl not found: the programs and the installer are not signed")
endif()

# Signs `target`'s file after each link.
function(orvane_sign_after_build target)
  if(NOT ORVANE_SIGNING)
    return()
  endif()
  add_dependencies(${target} orvane_signing_certificate)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ORVANE_SIGNING_CERTIFICATE_FILE}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DORVANE_SIGN_ACTION=sign "-DORVANE_SIGNING_SETTINGS=${ORVANE_SIGNING_SETTINGS}"
      "-DORVANE_SIGN_FILE=$<TARGET_FILE:${target}>" -P "${ORVANE_SIGNING_SCRIPT}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
