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

# The C++ tests' own sources may be built with other options than the program: the test presets build
# them without optimisation (they call into libraries that keep theirs), which halves their compile time.
set(VELMORA_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the C++ tests' own sources")

# velmora_test(NAME SOURCES ... DEPS ... [LABELS ...]): GoogleTest tests, run by ctest one program at a
# time under the label unit: a program runs all its tests in one process (a process per test costs
# more than most tests, above all under the sanitizers), and prints only the failures. The calls of one
# folder put their sources in one executable, velmora_<folder>_tests (each executable links the large
# static libraries again; and one target lets a unity build batch the folder's sources together): NAME
# only names the call, and compile definitions or options go on velmora_<folder>_tests, for the whole
# folder. A call with LABELS (no_asan ...) gets an executable NAME of its own, run under these labels
# too. The target velmora_unit_tests builds the executables of the sanitizer pass (all but those
# labelled no_asan). One test runs alone with the program and --gtest_filter.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TARGET velmora_unit_tests)
    add_custom_target(velmora_unit_tests)
  endif()
  if(ARG_LABELS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_test_main GTest::gmock velmora_warnings)
    velmora_test_sources(${name})
    velmora_test_program(${name} "unit;${ARG_LABELS}")
    if(NOT "no_asan" IN_LIST ARG_LABELS)
      add_dependencies(velmora_unit_tests ${name})
    endif()
    return()
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(exe velmora_${folder}_tests)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE velmora_test_main GTest::gmock velmora_warnings)
    velmora_test_sources(${exe})
    velmora_test_program(${exe} unit)
    add_dependencies(velmora_unit_tests ${exe})
  endif()
  target_sources(${exe} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
endfunction()

# One ctest test that runs the whole test program, under the given labels.
function(velmora_test_program target labels)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES LABELS "${labels}")
endfunction()

# The options of a test target's own sources.
function(velmora_test_sources target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${VELMORA_TEST_COMPILE_OPTIONS})
endfunction()
