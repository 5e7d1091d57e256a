# The command table and start-up link every module; the player and the headless command
# host are built from them.
add_library(ovs_app STATIC ${CMAKE_SOURCE_DIR}/src/lib/command_table.cpp ${CMAKE_SOURCE_DIR}/src/lib/states.cpp ${CMAKE_SOURCE_DIR}/src/lib/run.cpp)
target_link_libraries(ovs_app PUBLIC ovs_lib)
file(GLOB ovs_module_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
foreach(dir IN LISTS ovs_module_dirs)
  get_filename_component(mod ${dir} NAME)
  if(NOT mod STREQUAL "lib" AND TARGET ovs_${mod})
    target_link_libraries(ovs_app PUBLIC ovs_${mod})
  endif()
endforeach()
if(TARGET ovs_shell_gtk)
  target_link_libraries(ovs_app PUBLIC ovs_shell_gtk)
endif()

add_executable(orvellascope ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(orvellascope PRIVATE ovs_app)

add_executable(ovs-invoke ${CMAKE_SOURCE_DIR}/src/invoke/main.cpp)
target_link_libraries(ovs-invoke PRIVATE ovs_app)
