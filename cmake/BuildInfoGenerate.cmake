# Writes the build record unit: project version, source revision (git
# describe, abbreviated hash, branch) and build time in UTC.
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.cpp> -DAPP_VERSION=<x.y.z> -P BuildInfoGenerate.cmake
#
# The file is rewritten only when the version or the revision changed, so an
# ordinary rebuild neither recompiles it nor relinks the programs; the build
# time is the time the current revision was first built (SOURCE_DATE_EPOCH,
# when set, replaces the clock). Without git, or when SOURCE_DIR is not the
# top of a git work tree (a tarball), the revision fields read "unknown".

if(NOT SOURCE_DIR OR NOT OUTPUT OR NOT APP_VERSION)
  message(FATAL_ERROR "BuildInfoGenerate: SOURCE_DIR, OUTPUT and APP_VERSION are required")
endif()

set(git_version "unknown")
set(git_hash "unknown")
set(git_branch "unknown")

find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    RESULT_VARIABLE rc OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(in_repo FALSE)
  if(rc EQUAL 0)
    get_filename_component(top_real "${top}" REALPATH)
    get_filename_component(src_real "${SOURCE_DIR}" REALPATH)
    # A tarball unpacked inside some other repository must not take its data.
    if(top_real STREQUAL src_real)
      set(in_repo TRUE)
    endif()
  endif()
  if(in_repo)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=9 HEAD
      RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out)
      set(git_hash "${out}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --long --always --abbrev=9
      RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out)
      set(git_version "${out}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
      RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A detached checkout (CI) names no branch.
    if(rc EQUAL 0 AND out AND NOT out STREQUAL "HEAD")
      set(git_branch "${out}")
    endif()
  endif()
endif()

set(signature "1|${APP_VERSION}|${git_version}|${git_hash}|${git_branch}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} old_signature REGEX "^// signature: " LIMIT_COUNT 1)
  if(old_signature STREQUAL "// signature: ${signature}")
    return()
  endif()
endif()

string(TIMESTAMP build_ts "%Y-%m-%dT%H:%M:%SZ" UTC)

function(c_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
c_literal(l_version "${APP_VERSION}")
c_literal(l_git_version "${git_version}")
c_literal(l_git_hash "${git_hash}")
c_literal(l_git_branch "${git_branch}")
c_literal(l_build_ts "${build_ts}")

file(WRITE ${OUTPUT}.tmp "// Generated at build time; do not edit.
// signature: ${signature}
#include \"buildinfo/build_info.h\"

namespace Corvanta::Common {

const BuildInfo& buildInfo()
{
    static constexpr BuildInfo info{${l_version}, ${l_git_version}, ${l_git_hash}, ${l_git_branch}, ${l_build_ts}};
    return info;
}

} // namespace Corvanta::Common
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
