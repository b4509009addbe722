# The Windows executable's resources, compiled by windres into quellora-voxhaven.exe:
# the application icon (one group of six PNG pictures), the version information block
# and the side-by-side manifest (packaging/windows/).
#
# The version comes from the project's version; the product name and the maker's short
# name (the company name) from the settings block of src/shell/manifest.h, which the
# program's manifest is made from too.

set(resource_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
set(manifest_header ${PROJECT_SOURCE_DIR}/src/shell/manifest.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest_header})

function(voxhaven_manifest_setting name out)
  file(STRINGS ${manifest_header} line REGEX "constexpr std::string_view ${name} = \"[^\"]*\"")
  if(NOT line MATCHES "= \"([^\"]*)\"")
    message(FATAL_ERROR "Windows resources: ${name} not found in ${manifest_header}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
voxhaven_manifest_setting(kProductName VOXHAVEN_PRODUCT_NAME)
voxhaven_manifest_setting(kMakerName VOXHAVEN_COMPANY_NAME)
set(VOXHAVEN_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")

# The icon group's pictures, smallest first; the 128-px one is the page's "/icon.png".
set(icon_pictures
    ${PROJECT_SOURCE_DIR}/icons/16x16.png
    ${PROJECT_SOURCE_DIR}/icons/32x32.png
    ${PROJECT_SOURCE_DIR}/icons/48x48.png
    ${PROJECT_SOURCE_DIR}/icons/64x64.png
    ${PROJECT_SOURCE_DIR}/frontend/public/icon.png
    ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png)

# Each picture becomes an RT_ICON resource with its bytes as they are; the group
# (RT_GROUP_ICON) lists them with the size and colour depth read from each PNG header.
# Group entry: width and height bytes (256 is 0), colour count and reserved bytes,
# planes, bits per pixel, byte count (a DWORD), the picture's resource id.
set(icon_files)
set(group_entries)
set(picture_id 101)
list(LENGTH icon_pictures picture_count)
foreach(picture IN LISTS icon_pictures)
  file(READ ${picture} signature LIMIT 8 HEX)
  file(READ ${picture} header OFFSET 16 LIMIT 10 HEX)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "Windows resources: ${picture} is not a PNG file")
  endif()
  string(SUBSTRING "${header}" 0 8 width_hex)
  string(SUBSTRING "${header}" 8 8 height_hex)
  string(SUBSTRING "${header}" 16 2 depth_hex)
  string(SUBSTRING "${header}" 18 2 colour_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  math(EXPR depth "0x${depth_hex}")
  math(EXPR colour "0x${colour_hex}")
  # PNG colour types: 2 RGB, 6 RGB with alpha.
  if(colour EQUAL 2)
    math(EXPR bits "${depth} * 3")
  elseif(colour EQUAL 6)
    math(EXPR bits "${depth} * 4")
  else()
    message(FATAL_ERROR "Windows resources: ${picture} is neither RGB nor RGBA")
  endif()
  if(width GREATER 256 OR height GREATER 256)
    message(FATAL_ERROR "Windows resources: ${picture} is larger than 256 pixels")
  endif()
  math(EXPR size_word "(${width} % 256) + (${height} % 256) * 256")
  file(SIZE ${picture} bytes)
  string(APPEND icon_files "${picture_id} 3 \"${picture}\"\n")
  string(APPEND group_entries "  ${size_word}, 0, 1, ${bits}, ${bytes}L, ${picture_id},\n")
  math(EXPR picture_id "${picture_id} + 1")
endforeach()
string(REGEX REPLACE ",\n$" "\n" group_entries "${group_entries}")
set(VOXHAVEN_ICON_RESOURCES "${icon_files}1 14\nBEGIN\n  0, 1, ${picture_count},\n${group_entries}END")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_pictures})

set(VOXHAVEN_MANIFEST_FILE ${resource_dir}/quellora-voxhaven.exe.manifest)
set(resource_script ${CMAKE_BINARY_DIR}/resources/quellora-voxhaven.rc)
set(resource_object ${CMAKE_BINARY_DIR}/resources/quellora-voxhaven.res.obj)
configure_file(${resource_dir}/quellora-voxhaven.rc.in ${resource_script} @ONLY)

# windres as a command of its own: the C and C++ flags of the tree mean nothing to it.
add_custom_command(
  OUTPUT ${resource_object}
  COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff -i ${resource_script}
          -o ${resource_object}
  DEPENDS ${resource_script} ${VOXHAVEN_MANIFEST_FILE} ${icon_pictures}
  COMMENT "Compiling the Windows resources"
  VERBATIM)
add_custom_target(quellora-voxhaven-resources DEPENDS ${resource_object})
add_dependencies(quellora-voxhaven quellora-voxhaven-resources)
target_sources(quellora-voxhaven PRIVATE ${resource_object})
set_source_files_properties(${resource_object} TARGET_DIRECTORY quellora-voxhaven
                            PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
