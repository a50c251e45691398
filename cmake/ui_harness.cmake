# A small program that runs the setup server over a real Manager, for the
# browser tests and the benchmark while the entry does not serve the page:
# build/ui-harness -port N -data DIR -api URL
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/browser/ui_harness.cpp)
  add_executable(ui-harness ${CMAKE_SOURCE_DIR}/tests/browser/ui_harness.cpp)
  target_link_libraries(ui-harness PRIVATE bridge_core)
  nb_test_code(ui-harness)
  set_target_properties(ui-harness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
