# velmora_include_root(TARGET PATH): gives TARGET an include folder of its own in the build tree that
# holds only PATH (a folder or header under src/, linked under its own name), so `#include "x/y.h"`
# finds a header of another component only through a link to that component: an upward include
# fails to build.
function(velmora_include_root target path)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${path} ${root}/${path} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# velmora_component(NAME SOURCES ... DEPS ...): one folder, one library, our warnings on. The library
# sees its own folder's headers and those of the components it links to, no others.
function(velmora_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  velmora_include_root(${name} ${folder})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velmora_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with ctest.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock velmora_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  # Further labels (no_asan ...) are set on the listed tests once ctest has read them: a list cannot
  # pass through the discovery's PROPERTIES.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
