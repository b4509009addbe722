# One folder under src/ is one layer and one static library, voxhaven_<folder>.
# voxhaven_layer(<folder> [USES <folder>...] [LINKS <target>...] [SYSTEM <prefix>...])
#   USES   the layers this one may include and link (besides itself);
#   LINKS  outside libraries;
#   SYSTEM the system header prefixes the layer may include that are barred elsewhere;
#   EXCLUDE files of the folder that this build leaves out (not checked either);
#   PROGRAM files of the folder that an executable is built from: checked like the
#           rest, left out of the library (the caller builds the executable).
# Files named "*_windows.cpp" are the Windows counterparts of portable files: only the
# Windows build compiles them.
# Before the library compiles, every file of the folder is checked: an include of a
# layer not in USES, or of a desktop or sound-server header not in SYSTEM, fails the
# build with the file and line.
set(VOXHAVEN_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/check_layer.cmake)

function(voxhaven_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LINKS;SYSTEM;EXCLUDE;PROGRAM")
  string(REPLACE "/" "_" name ${folder})
  set(dir ${PROJECT_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources ${dir}/${excluded})
  endforeach()
  set(checked ${sources})
  foreach(program IN LISTS arg_PROGRAM)
    list(REMOVE_ITEM sources ${dir}/${program})
  endforeach()
  if(NOT WIN32)
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.layer-checked)
  # Lists travel to the script joined by commas: a semicolon would end the command.
  string(JOIN "," files ${checked} ${headers})
  string(JOIN "," uses ${arg_USES})
  string(JOIN "," system ${arg_SYSTEM})
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${folder} -DUSES=${uses} -DSYSTEM=${system}
            -DFILES=${files} -DSTAMP=${stamp} -P ${VOXHAVEN_LAYER_CHECK}
    DEPENDS ${checked} ${headers} ${VOXHAVEN_LAYER_CHECK}
    COMMENT "Checking the includes of src/${folder}"
    VERBATIM)
  add_custom_target(voxhaven_${name}_layer_check DEPENDS ${stamp})

  set(deps)
  foreach(used IN LISTS arg_USES)
    string(REPLACE "/" "_" used_name ${used})
    list(APPEND deps voxhaven_${used_name})
  endforeach()
  if(sources)
    add_library(voxhaven_${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(voxhaven_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_dependencies(voxhaven_${name} voxhaven_${name}_layer_check)
  target_include_directories(voxhaven_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(voxhaven_${name} ${scope} ${deps} ${arg_LINKS})
endfunction()
