# build/cloudsim: the cloud simulator as a standalone program, for trying the
# bridge without a Halvo account (see tools/cloudsim_main.cpp).
add_executable(cloudsim ${CMAKE_SOURCE_DIR}/tools/cloudsim_main.cpp ${CMAKE_SOURCE_DIR}/tests/support/cloudsim.cpp)
target_include_directories(cloudsim PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(cloudsim PRIVATE bridge_core)
set_target_properties(cloudsim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
