# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(ovs_add_subdirs dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# ovs_module(NAME SOURCES... [DEPS ...]) : a static library ovs_NAME whose public header
# folder is src/ so that other modules include "NAME/NAME.h".
function(ovs_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ovs_${name} STATIC ${M_SOURCES})
  target_include_directories(ovs_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ovs_${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${M_DEPS})
endfunction()

# ovs_test(NAME SOURCES... [DEPS ...] [LABELS ...]) : a GoogleTest executable registered with CTest.
function(ovs_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_DEPS})
  target_compile_definitions(${name} PRIVATE OVS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OVS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A list value must keep its semicolons escaped through the property pairs.
  string(REPLACE ";" "\\;" labels "${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
endfunction()
