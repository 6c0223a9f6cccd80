# Build information shown by -v: version, git hash, build time and toolchain.
#
# Included from the top CMakeLists.txt, it adds the target build_info, which
# runs this file again in script mode (cmake -P) on every build. The script
# writes generated/build_info.h only when the checked-out commit (or the
# version or toolchain) differs from the one the header records, and only
# then takes a new build time. An unchanged HEAD leaves the header alone, so
# nothing recompiles or relinks; SOURCE_DATE_EPOCH, when set, is the build
# time (reproducible packages). Works in a clone and in a git worktree (git
# finds the repository), and outside git the hash is "undefined".

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_package(Git QUIET)
  set(_out ${CMAKE_BINARY_DIR}/generated/build_info.h)
  add_custom_target(build_info
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DOUT=${_out}
            -DTEMPLATE=${CMAKE_SOURCE_DIR}/cmake/build_info.h.in
            -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
            "-DPROJECT_VERSION=${PROJECT_VERSION}"
            "-DSITEAGENT_TOOLCHAIN=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    BYPRODUCTS ${_out}
    COMMENT ""
    VERBATIM)
  return()
endif()

set(SITEAGENT_GITHASH "undefined")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")  # .git is a file in a worktree
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _hash)
    set(SITEAGENT_GITHASH "${_hash}")
  endif()
endif()

file(READ ${TEMPLATE} _template)
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SITEAGENT_BUILDSTAMP "$ENV{SOURCE_DATE_EPOCH}")
  string(CONFIGURE "${_template}" _new @ONLY)
  if(_new STREQUAL _old)
    return()
  endif()
else()
  # Compare without the build time: the same commit keeps its first time.
  set(SITEAGENT_BUILDSTAMP "@SITEAGENT_BUILDSTAMP@")
  string(CONFIGURE "${_template}" _new_timeless @ONLY)
  string(REGEX REPLACE "kBuildstamp = \"[^\"]*\"" "kBuildstamp = \"@SITEAGENT_BUILDSTAMP@\""
         _old_timeless "${_old}")
  if(_old AND _new_timeless STREQUAL _old_timeless)
    return()
  endif()
  string(TIMESTAMP SITEAGENT_BUILDSTAMP "%s" UTC)
  string(CONFIGURE "${_template}" _new @ONLY)
endif()
file(WRITE ${OUT} "${_new}")
