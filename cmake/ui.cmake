# The web interface, built with npm and embedded in the program.
#
# With VELMORA_BUILD_UI on and ui/package.json present, `npm ci` (rerun when the lockfile changes; skipped
# when node_modules already matches it) and
# `npm run build` (rerun when a source changes) fill ${VELMORA_UI_DIST}; otherwise a small placeholder
# page is embedded so that C++-only builds work. Every file is compressed with brotli --quality=11 and
# pulled into the program by a generated assembly file; the generated table web_assets() maps each
# address path ("/index.html", "/assets/index-….js", …) to its compressed bytes.
#
# Other components may add files with
#   set_property(GLOBAL APPEND PROPERTY VELMORA_EXTRA_ASSETS "/map-base.json=<file>")
# before src/platform is configured, and name the targets that make those files with
#   set_property(GLOBAL APPEND PROPERTY VELMORA_EXTRA_ASSET_TARGETS <target>)
# (a custom command's output in another folder is not a dependency here by itself).
#
# Defines the object library velmora_embedded (web_assets() and window_icons()).

find_program(BROTLI_PROGRAM brotli REQUIRED)
set(VELMORA_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VELMORA_EMBED_DIR ${CMAKE_BINARY_DIR}/embedded)
set(VELMORA_EMBED_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake)

# A new file in ui/ (its package.json arriving, for example) reconfigures.
if(EXISTS ${VELMORA_UI_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_UI_SOURCE_DIR})
endif()

if(VELMORA_BUILD_UI AND EXISTS ${VELMORA_UI_SOURCE_DIR}/package.json)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(VELMORA_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  set(npm_ci_stamp ${CMAKE_BINARY_DIR}/ui-npm-ci.stamp)
  set(ui_build_stamp ${CMAKE_BINARY_DIR}/ui-build.stamp)
  add_custom_command(
    OUTPUT ${npm_ci_stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${VELMORA_UI_SOURCE_DIR} -DNPM=${NPM_PROGRAM} -DSTAMP=${npm_ci_stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
    DEPENDS ${VELMORA_UI_SOURCE_DIR}/package-lock.json ${VELMORA_UI_SOURCE_DIR}/package.json
            ${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMENT "Installing the web interface's npm packages"
    USES_TERMINAL VERBATIM)
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS
    ${VELMORA_UI_SOURCE_DIR}/src/*
    ${VELMORA_UI_SOURCE_DIR}/public/*)
  file(GLOB ui_top_inputs CONFIGURE_DEPENDS
    ${VELMORA_UI_SOURCE_DIR}/index.html
    ${VELMORA_UI_SOURCE_DIR}/*.ts
    ${VELMORA_UI_SOURCE_DIR}/*.json)
  list(FILTER ui_inputs EXCLUDE REGEX "\\.test\\.tsx?$")
  # The site host is compiled into the page: a new value rebuilds it.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ui-site-host.txt CONTENT "${VELMORA_SITE_HOST}")
  add_custom_command(
    OUTPUT ${ui_build_stamp}
    COMMAND ${CMAKE_COMMAND} -E env VELMORA_SITE_HOST=${VELMORA_SITE_HOST}
            ${NPM_PROGRAM} run build -- --outDir ${VELMORA_UI_DIST} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${ui_build_stamp}
    DEPENDS ${npm_ci_stamp} ${ui_inputs} ${ui_top_inputs} ${CMAKE_BINARY_DIR}/ui-site-host.txt
    WORKING_DIRECTORY ${VELMORA_UI_SOURCE_DIR}
    COMMENT "Building the web interface"
    USES_TERMINAL VERBATIM)
  set(ui_dependency ${ui_build_stamp})
else()
  set(VELMORA_UI_DIST ${PROJECT_SOURCE_DIR}/src/platform/linux/placeholder)
  file(GLOB_RECURSE ui_dependency CONFIGURE_DEPENDS ${VELMORA_UI_DIST}/*)
endif()

get_property(extra_assets GLOBAL PROPERTY VELMORA_EXTRA_ASSETS)
set(extra_files "")
foreach(extra IN LISTS extra_assets)
  string(REGEX REPLACE "^[^=]*=" "" extra_file "${extra}")
  list(APPEND extra_files ${extra_file})
endforeach()
string(REPLACE ";" "\\;" extra_arg "${extra_assets}")

add_custom_command(
  OUTPUT ${VELMORA_EMBED_DIR}/web_assets.done
  BYPRODUCTS ${VELMORA_EMBED_DIR}/web_assets.S ${VELMORA_EMBED_DIR}/web_assets.cpp
             ${VELMORA_EMBED_DIR}/web_assets.changed
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${VELMORA_UI_DIST} -DOUT_DIR=${VELMORA_EMBED_DIR} -DNAME=web_assets
          -DBROTLI=${BROTLI_PROGRAM} "-DEXTRA=${extra_arg}" -P ${VELMORA_EMBED_SCRIPT}
  DEPENDS ${ui_dependency} ${extra_files} ${VELMORA_EMBED_SCRIPT}
  COMMENT "Compressing and embedding the web interface"
  VERBATIM)

set(icon_files 32x32.png 128x128.png 128x128@2x.png)
set(icon_paths "")
foreach(icon IN LISTS icon_files)
  list(APPEND icon_paths ${PROJECT_SOURCE_DIR}/icons/${icon})
endforeach()
string(REPLACE ";" "\\;" icon_arg "${icon_files}")
add_custom_command(
  OUTPUT ${VELMORA_EMBED_DIR}/window_icons.done
  BYPRODUCTS ${VELMORA_EMBED_DIR}/window_icons.S ${VELMORA_EMBED_DIR}/window_icons.cpp
             ${VELMORA_EMBED_DIR}/window_icons.changed
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${PROJECT_SOURCE_DIR}/icons -DOUT_DIR=${VELMORA_EMBED_DIR} -DNAME=window_icons
          "-DFILES=${icon_arg}" -P ${VELMORA_EMBED_SCRIPT}
  DEPENDS ${icon_paths} ${VELMORA_EMBED_SCRIPT}
  COMMENT "Embedding the window icons"
  VERBATIM)

set_source_files_properties(${VELMORA_EMBED_DIR}/web_assets.S PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS "${VELMORA_EMBED_DIR}/web_assets.changed;${VELMORA_EMBED_DIR}/web_assets.done")
set_source_files_properties(${VELMORA_EMBED_DIR}/window_icons.S PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS "${VELMORA_EMBED_DIR}/window_icons.changed;${VELMORA_EMBED_DIR}/window_icons.done")
add_library(velmora_embedded OBJECT
  ${VELMORA_EMBED_DIR}/web_assets.S ${VELMORA_EMBED_DIR}/web_assets.cpp
  ${VELMORA_EMBED_DIR}/window_icons.S ${VELMORA_EMBED_DIR}/window_icons.cpp)
target_include_directories(velmora_embedded PRIVATE ${PROJECT_BINARY_DIR}/include/velmora_platform_linux)
target_link_libraries(velmora_embedded PRIVATE velmora_core)
get_property(extra_targets GLOBAL PROPERTY VELMORA_EXTRA_ASSET_TARGETS)
if(extra_targets)
  add_dependencies(velmora_embedded ${extra_targets})
endif()
