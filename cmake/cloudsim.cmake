# build/cloudsim: the cloud simulator as a standalone program, for trying the
# bridge without a Halvo account (see tools/cloudsim_main.cpp).
add_executable(cloudsim ${CMAKE_SOURCE_DIR}/tools/cloudsim_main.cpp)
target_link_libraries(cloudsim PRIVATE cloudsim_core)
nb_test_code(cloudsim)
set_target_properties(cloudsim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
