# usrsctp, built here as a static library from Debian's source package with
# our patches (third_party/usrsctp/*.patch, applied in order), in place of
# the system's libusrsctp. scripts/usrsctp-source fetches the source into
# .deps/usrsctp (scripts/setup calls it; so does this file when it is
# missing); the patched copy lives in the build folder and is made again
# when a patch changes. The WebRTC stack links the target usrsctp, whose
# header is the patched one only: the system's usrsctp.h never comes first.

set(qb_usrsctp_fetched "${PROJECT_SOURCE_DIR}/.deps/usrsctp/libusrsctp-0.9.5.0")
if(NOT EXISTS "${qb_usrsctp_fetched}/.complete")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/usrsctp-source" RESULT_VARIABLE qb_rc)
  if(NOT qb_rc EQUAL 0 OR NOT EXISTS "${qb_usrsctp_fetched}/.complete")
    message(FATAL_ERROR "the usrsctp source is missing and could not be fetched (scripts/usrsctp-source)")
  endif()
endif()

file(GLOB qb_usrsctp_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/third_party/usrsctp/*.patch")
list(SORT qb_usrsctp_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qb_usrsctp_patches})
set(qb_usrsctp_stamp "")
foreach(patch ${qb_usrsctp_patches})
  file(SHA256 "${patch}" digest)
  string(APPEND qb_usrsctp_stamp "${digest}\n")
endforeach()

set(qb_usrsctp_tree "${PROJECT_BINARY_DIR}/usrsctp-source")
set(qb_usrsctp_applied "")
if(EXISTS "${qb_usrsctp_tree}/.patched")
  file(READ "${qb_usrsctp_tree}/.patched" qb_usrsctp_applied)
endif()
if(NOT qb_usrsctp_applied STREQUAL qb_usrsctp_stamp)
  find_program(QUILLBAY_PATCH patch REQUIRED)
  file(REMOVE_RECURSE "${qb_usrsctp_tree}")
  file(COPY "${qb_usrsctp_fetched}/" DESTINATION "${qb_usrsctp_tree}")
  foreach(patch ${qb_usrsctp_patches})
    execute_process(COMMAND ${QUILLBAY_PATCH} -p1 --forward --quiet -i "${patch}"
                    WORKING_DIRECTORY "${qb_usrsctp_tree}" RESULT_VARIABLE qb_rc)
    if(NOT qb_rc EQUAL 0)
      file(REMOVE_RECURSE "${qb_usrsctp_tree}")
      message(FATAL_ERROR "${patch} does not apply to usrsctp 0.9.5.0")
    endif()
  endforeach()
  file(WRITE "${qb_usrsctp_tree}/.patched" "${qb_usrsctp_stamp}")
endif()

# AF_CONN only (packets go over DTLS): no IPv4 or IPv6 of its own, no
# programs, no debug output. Its warnings are its own, not errors of ours.
set(sctp_build_programs OFF CACHE INTERNAL "")
set(sctp_build_shared_lib OFF CACHE INTERNAL "")
set(sctp_inet OFF CACHE INTERNAL "")
set(sctp_inet6 OFF CACHE INTERNAL "")
set(sctp_debug OFF CACHE INTERNAL "")
set(sctp_werror OFF CACHE INTERNAL "")
set(sctp_invariants OFF CACHE INTERNAL "")
set(sctp_build_fuzzer OFF CACHE INTERNAL "")
set(sctp_sanitizer_address OFF CACHE INTERNAL "")
set(sctp_sanitizer_memory OFF CACHE INTERNAL "")
# Built as the system's library was, without the sanitizers of a sanitizer
# build (its own code is not what those builds check).
get_directory_property(qb_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory("${qb_usrsctp_tree}" "${PROJECT_BINARY_DIR}/usrsctp" EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qb_saved_options}")

# Users see the one header, from a folder of its own.
set(qb_usrsctp_include "${PROJECT_BINARY_DIR}/usrsctp-include")
file(COPY "${qb_usrsctp_tree}/usrsctplib/usrsctp.h" DESTINATION "${qb_usrsctp_include}")
set_target_properties(usrsctp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${qb_usrsctp_include}"
                                         INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${qb_usrsctp_include}")
target_link_libraries(usrsctp INTERFACE Threads::Threads)
