# build/demo-setup: pairs a data folder and adds a camera without the setup
# page, for scripts/demo.sh on builds whose program does not serve the page.
add_executable(demo-setup ${CMAKE_SOURCE_DIR}/tools/demo_setup_main.cpp)
target_link_libraries(demo-setup PRIVATE bridge_core)
set_target_properties(demo-setup PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
