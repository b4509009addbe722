# The page: built by Vite from frontend/ into the build tree, then stored in the
# program as a table of brotli streams with its script hashes (voxhaven_assets).
find_program(NPM_EXECUTABLE npm REQUIRED)

set(page_dir ${PROJECT_SOURCE_DIR}/frontend)
set(page_dist ${CMAKE_BINARY_DIR}/frontend/dist)
set(page_tools_stamp ${page_dir}/node_modules/.voxhaven-npm-ci.stamp)
set(page_build_stamp ${CMAKE_BINARY_DIR}/frontend/build.stamp)
set(page_table ${CMAKE_BINARY_DIR}/generated/stored_assets_table.cpp)
set_property(GLOBAL PROPERTY VOXHAVEN_PAGE_DIR ${page_dir})
set_property(GLOBAL PROPERTY VOXHAVEN_PAGE_DIST ${page_dist})
set_property(GLOBAL PROPERTY VOXHAVEN_PAGE_TOOLS_STAMP ${page_tools_stamp})

add_custom_command(
  OUTPUT ${page_tools_stamp}
  COMMAND ${CMAKE_COMMAND} -DNPM=${NPM_EXECUTABLE} -DPAGE_DIR=${page_dir}
          -DSTAMP=${page_tools_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
  DEPENDS ${page_dir}/package.json ${page_dir}/package-lock.json
  COMMENT "Installing the page build tools (npm ci)")

file(GLOB_RECURSE page_inputs CONFIGURE_DEPENDS ${page_dir}/src/* ${page_dir}/public/*)
add_custom_command(
  OUTPUT ${page_build_stamp}
  COMMAND ${NPM_EXECUTABLE} run --silent build -- --outDir ${page_dist} --emptyOutDir
          --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${page_build_stamp}
  DEPENDS ${page_tools_stamp} ${page_dir}/index.html ${page_dir}/vite.config.js ${page_inputs}
  WORKING_DIRECTORY ${page_dir}
  COMMENT "Building the page (vite)")

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

add_custom_command(
  OUTPUT ${page_table}
  COMMAND embed_assets ${page_dist} ${page_table}
  DEPENDS embed_assets ${page_build_stamp}
  COMMENT "Storing the page assets")

target_sources(voxhaven_assets PRIVATE ${page_table})
