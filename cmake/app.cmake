# The assembly (src/app): the command table, the managed states and start-up link every
# module; the player and the headless command host are built from them.
add_library(ovs_app STATIC ${CMAKE_SOURCE_DIR}/src/app/command_table.cpp ${CMAKE_SOURCE_DIR}/src/app/states.cpp
                           ${CMAKE_SOURCE_DIR}/src/app/run.cpp)
target_include_directories(ovs_app PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ovs_app PUBLIC ovs_lib)
file(GLOB ovs_module_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
foreach(dir IN LISTS ovs_module_dirs)
  get_filename_component(mod ${dir} NAME)
  if(NOT mod STREQUAL "lib" AND NOT mod STREQUAL "app" AND TARGET ovs_${mod})
    target_link_libraries(ovs_app PUBLIC ovs_${mod})
  endif()
endforeach()
if(TARGET ovs_shell_gtk)
  target_link_libraries(ovs_app PUBLIC ovs_shell_gtk)
endif()

add_executable(orvellascope ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(orvellascope PRIVATE ovs_app)

add_executable(ovs-invoke ${CMAKE_SOURCE_DIR}/src/app/invoke_main.cpp)
target_link_libraries(ovs-invoke PRIVATE ovs_app)
