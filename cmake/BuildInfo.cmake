# The build record (version, source revision, branch, build time) that all
# four programs carry. One tiny generated unit in its own small library, so
# every program links the same values. The generator runs at every build but
# rewrites the unit only when the revision changed; nothing relinks otherwise.

set(CORVANTA_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info_values.cpp)
set(CORVANTA_BUILD_INFO_ARGS
  -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
  -DOUTPUT=${CORVANTA_BUILD_INFO_CPP}
  -DAPP_VERSION=${PROJECT_VERSION})

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
# A first unit at configure time, so that the library always has its source.
execute_process(COMMAND ${CMAKE_COMMAND} ${CORVANTA_BUILD_INFO_ARGS}
  -P ${CMAKE_CURRENT_LIST_DIR}/BuildInfoGenerate.cmake)

add_custom_target(corvanta_build_info_refresh
  COMMAND ${CMAKE_COMMAND} ${CORVANTA_BUILD_INFO_ARGS} -P ${CMAKE_CURRENT_LIST_DIR}/BuildInfoGenerate.cmake
  BYPRODUCTS ${CORVANTA_BUILD_INFO_CPP}
  VERBATIM)

add_library(corvanta_build_info STATIC ${CORVANTA_BUILD_INFO_CPP})
add_dependencies(corvanta_build_info corvanta_build_info_refresh)
target_include_directories(corvanta_build_info PUBLIC ${CMAKE_SOURCE_DIR}/src/common)
