# Endpoints, trusted roots and the development certificates.
#
# The program trusts only the roots compiled into it: Debian's bundle plus the
# extra roots named here. The default build points at the local cloud on
# localhost and trusts the development CA generated below; a release build sets
# real endpoints and QUILLBAY_EXTRA_ROOT_CERTS to nothing.

set(QUILLBAY_API_BASE_URL "https://localhost:8443" CACHE STRING "Built-in HTTPS API base address")
set(QUILLBAY_SIGNALING_URL "wss://localhost:8443/api/v1/signaling" CACHE STRING "Built-in signaling endpoint")
set(QUILLBAY_SYSTEM_ROOT_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public roots embedded at build time")
set(QUILLBAY_EXTRA_ROOT_CERTS "${PROJECT_BINARY_DIR}/certs/dev-ca.pem" CACHE STRING
    "PEM files of further trusted roots (list); empty for a release build")

if(NOT EXISTS "${QUILLBAY_SYSTEM_ROOT_BUNDLE}")
  message(FATAL_ERROR "root bundle ${QUILLBAY_SYSTEM_ROOT_BUNDLE} not found (install ca-certificates)")
endif()

# Development certificates, made once per build folder:
#   dev-ca.pem, dev-ca-key.pem                 the development CA
#   localhost.pem, localhost-key.pem           server certificate for localhost and 127.0.0.1
#   wronghost.pem, wronghost-key.pem           dev-CA certificate for another host name
#   other-ca.pem                               a CA that nobody trusts
#   other-localhost.pem, other-localhost-key.pem  localhost certificate from that CA
find_program(QUILLBAY_OPENSSL openssl REQUIRED)
set(qb_certs "${PROJECT_BINARY_DIR}/certs")
set(qb_certs_work "${PROJECT_BINARY_DIR}/certs-work")
set(qb_cert_files dev-ca.pem dev-ca-key.pem localhost.pem localhost-key.pem wronghost.pem
    wronghost-key.pem other-ca.pem other-localhost.pem other-localhost-key.pem)
set(qb_certs_complete TRUE)
foreach(f ${qb_cert_files})
  if(NOT EXISTS "${qb_certs}/${f}")
    set(qb_certs_complete FALSE)
  endif()
endforeach()

function(qb_openssl)
  execute_process(COMMAND ${QUILLBAY_OPENSSL} ${ARGN}
                  WORKING_DIRECTORY "${qb_certs_work}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed:\n${out}${err}")
  endif()
endfunction()

# qb_make_ca(<name> <common name>)
function(qb_make_ca name cn)
  qb_openssl(req -x509 -new -config openssl.cnf -extensions ca_ext -subj "/CN=${cn}"
             -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 3650
             -keyout ${name}-key.pem -out ${name}.pem)
endfunction()

# qb_make_leaf(<name> <ca> <extensions section> <common name>)
function(qb_make_leaf name ca ext cn)
  qb_openssl(req -new -config openssl.cnf -subj "/CN=${cn}"
             -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256
             -keyout ${name}-key.pem -out ${name}.csr)
  qb_openssl(x509 -req -in ${name}.csr -CA ${ca}.pem -CAkey ${ca}-key.pem
             -CAserial ${ca}.srl -CAcreateserial -sha256 -days 825
             -extfile openssl.cnf -extensions ${ext} -out ${name}.pem)
endfunction()

if(NOT qb_certs_complete)
  message(STATUS "Generating development certificates in ${qb_certs}")
  file(REMOVE_RECURSE "${qb_certs_work}")
  file(MAKE_DIRECTORY "${qb_certs_work}" "${qb_certs}")
  file(WRITE "${qb_certs_work}/openssl.cnf" [=[
[req]
distinguished_name = dn
prompt = no
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[localhost_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
[wronghost_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wronghost.invalid
authorityKeyIdentifier = keyid
]=])
  qb_make_ca(dev-ca "Quillbay Development CA")
  qb_make_leaf(localhost dev-ca localhost_ext localhost)
  qb_make_leaf(wronghost dev-ca wronghost_ext wronghost.invalid)
  qb_make_ca(other-ca "Untrusted Test CA")
  qb_make_leaf(other-localhost other-ca localhost_ext localhost)
  foreach(f ${qb_cert_files})
    file(COPY_FILE "${qb_certs_work}/${f}" "${qb_certs}/${f}")
  endforeach()
endif()

# The embedded roots and built-in endpoints, generated at build time.
set(qb_builtin_source "${PROJECT_BINARY_DIR}/generated/quillbay/built_in_settings.cpp")
set(qb_root_inputs "${QUILLBAY_SYSTEM_ROOT_BUNDLE}" ${QUILLBAY_EXTRA_ROOT_CERTS})
foreach(f ${QUILLBAY_EXTRA_ROOT_CERTS})
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "extra root certificate file ${f} not found")
  endif()
endforeach()
string(REPLACE ";" "|" qb_root_inputs_arg "${qb_root_inputs}")
add_custom_command(
  OUTPUT "${qb_builtin_source}"
  COMMAND ${CMAKE_COMMAND}
          "-DROOT_FILES=${qb_root_inputs_arg}"
          "-DAPI_BASE_URL=${QUILLBAY_API_BASE_URL}"
          "-DSIGNALING_URL=${QUILLBAY_SIGNALING_URL}"
          "-DOUTPUT=${qb_builtin_source}"
          -P "${PROJECT_SOURCE_DIR}/cmake/tls/embed_roots.cmake"
  DEPENDS ${qb_root_inputs} "${PROJECT_SOURCE_DIR}/cmake/tls/embed_roots.cmake"
  COMMENT "Embedding trusted root certificates"
  VERBATIM)
add_library(qb_built_in_settings STATIC "${qb_builtin_source}")
target_include_directories(qb_built_in_settings PRIVATE ${PROJECT_SOURCE_DIR}/src)
