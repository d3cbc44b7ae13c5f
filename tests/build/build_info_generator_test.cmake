# Checks the build-record generator: "unknown" revision fields outside a git
# work tree of its own, the values of a small repository, and no rewrite
# (hence no recompile and relink) while the revision stays the same.
#
#   cmake -DGENERATOR=<BuildInfoGenerate.cmake> -DWORK_DIR=<scratch> -P build_info_generator_test.cmake

if(NOT GENERATOR OR NOT WORK_DIR)
  message(FATAL_ERROR "GENERATOR and WORK_DIR are required")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/plain ${WORK_DIR}/repo)

function(generate source output epoch)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${output} -DAPP_VERSION=2.3.4
    -P ${GENERATOR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "generator failed for ${source}")
  endif()
endfunction()

function(expect_record file git_version git_hash git_branch build_ts)
  file(READ ${file} content)
  set(expected "{\"2.3.4\", \"${git_version}\", \"${git_hash}\", \"${git_branch}\", \"${build_ts}\"}")
  string(FIND "${content}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected ${expected} in:\n${content}")
  endif()
endfunction()

# A folder that is not the top of a work tree (this scratch folder may well
# lie inside the source tree's repository: its data must not be taken).
generate(${WORK_DIR}/plain ${WORK_DIR}/plain.cpp 1000)
expect_record(${WORK_DIR}/plain.cpp unknown unknown unknown "1970-01-01T00:16:40Z")

find_program(GIT git)
if(NOT GIT)
  message(STATUS "git not found: repository cases skipped")
  return()
endif()

set(repo ${WORK_DIR}/repo)
function(git)
  execute_process(COMMAND ${GIT} -C ${repo} -c user.name=Build -c user.email=build@example.invalid
    -c commit.gpgsign=false ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

git(init -q -b release/test)
file(WRITE ${repo}/a.txt "one\n")
git(add a.txt)
git(commit -q -m one)
git(tag v9.9)
git(rev-parse --short=9 HEAD)
set(first ${git_out})

set(out ${WORK_DIR}/repo.cpp)
generate(${repo} ${out} 2000)
expect_record(${out} "v9.9-0-g${first}" ${first} release/test "1970-01-01T00:33:20Z")

# Same revision, later build: the unit is left as it was.
generate(${repo} ${out} 3000)
expect_record(${out} "v9.9-0-g${first}" ${first} release/test "1970-01-01T00:33:20Z")

# A new commit rewrites it with the new build time.
file(APPEND ${repo}/a.txt "two\n")
git(commit -q -am two)
git(rev-parse --short=9 HEAD)
set(second ${git_out})
generate(${repo} ${out} 4000)
expect_record(${out} "v9.9-1-g${second}" ${second} release/test "1970-01-01T01:06:40Z")

# A detached checkout (as in CI) names no branch.
git(checkout -q --detach)
generate(${repo} ${out} 5000)
expect_record(${out} "v9.9-1-g${second}" ${second} unknown "1970-01-01T01:23:20Z")
