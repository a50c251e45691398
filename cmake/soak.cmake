# build/soak_prep: writes a paired settings file for the soak driver
# (tests/soak/soak.py), used while the bridge's setup page is not reachable.
add_executable(soak_prep ${CMAKE_SOURCE_DIR}/tests/soak/soak_prep.cpp)
target_link_libraries(soak_prep PRIVATE bridge_core)
nb_test_code(soak_prep)
set_target_properties(soak_prep PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
