# githash, buildstamp and toolchain version, fixed at configure time.
find_package(Git QUIET)
set(SITEAGENT_GITHASH "undefined")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _hash)
    set(SITEAGENT_GITHASH "${_hash}")
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SITEAGENT_BUILDSTAMP "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP SITEAGENT_BUILDSTAMP "%s" UTC)
endif()
set(SITEAGENT_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
