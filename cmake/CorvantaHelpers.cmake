# corvanta_glob_sources(<out-var> <dir>...): every .cpp/.h below the folders.
function(corvanta_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.hpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Headers that declare Q_OBJECT need moc; scan for them instead of running
# AUTOMOC over the whole tree, which costs seconds per target on small CI boxes.
function(corvanta_moc_sources out)
  set(headers)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "\\.(h|hpp)$")
      file(STRINGS ${f} hits REGEX "Q_OBJECT|Q_GADGET")
      if(hits)
        list(APPEND headers ${f})
      endif()
    endif()
  endforeach()
  set(mocs)
  if(headers)
    qt5_wrap_cpp(mocs ${headers})
  endif()
  set(${out} ${mocs} PARENT_SCOPE)
endfunction()

# corvanta_test(<name> DIRS <dir>... LIBS <lib>...)
function(corvanta_test name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS" ${ARGN})
  corvanta_glob_sources(srcs ${T_DIRS})
  if(NOT srcs)
    return()
  endif()
  corvanta_moc_sources(mocs ${srcs})
  add_executable(${name} ${srcs} ${mocs})
  target_link_libraries(${name} PRIVATE corvanta_test_support ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# corvanta_library(<name> DIRS <dir>... LIBS <public libs>...): a static layer
# library from every source below its folders. An anchor unit keeps a layer
# valid while its folders are still empty.
function(corvanta_library name)
  cmake_parse_arguments(L "" "" "DIRS;LIBS" ${ARGN})
  corvanta_glob_sources(srcs ${L_DIRS})
  corvanta_moc_sources(mocs ${srcs})
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// generated: keeps the library non-empty\nnamespace { [[maybe_unused]] int anchor_${name} = 0; }\n")
  endif()
  add_library(${name} STATIC ${srcs} ${mocs} ${anchor})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# corvanta_resources(<target> <name> <qrc> [DEPENDS <file-or-target>...]):
# compiles a Qt resource collection into <target>. The files a .qrc that
# exists at configure time lists are dependencies on their own; generated
# collections name theirs with DEPENDS. Q_INIT_RESOURCE(<name>) registers the
# bundle from a unit of the same program.
function(corvanta_resources target name qrc)
  cmake_parse_arguments(R "" "" "DEPENDS" ${ARGN})
  set(deps ${qrc} ${R_DEPENDS})
  if(EXISTS ${qrc})
    get_filename_component(qrc_dir ${qrc} DIRECTORY)
    file(READ ${qrc} content)
    string(REGEX MATCHALL "<file[^>]*>[^<]+</file>" entries "${content}")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE "<file[^>]*>([^<]+)</file>" "\\1" f "${entry}")
      string(STRIP "${f}" f)
      if(NOT IS_ABSOLUTE ${f})
        set(f ${qrc_dir}/${f})
      endif()
      list(APPEND deps ${f})
    endforeach()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/qrc_${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND Qt5::rcc --name ${name} --compress-algo zlib -o ${out} ${qrc}
    DEPENDS ${deps}
    COMMENT "Embedding resources ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
