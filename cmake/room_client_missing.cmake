# A test program in a folder of its own, without the room client library
# beside it: the bridge's behaviour when that library cannot be loaded.
if(NB_TESTS)
  add_executable(room_client_missing_test ${CMAKE_SOURCE_DIR}/tests/livekit/nolib/room_client_missing_test.cpp)
  target_link_libraries(room_client_missing_test PRIVATE test_support GTest::gtest_main)
  nb_test_code(room_client_missing_test)
  set_target_properties(room_client_missing_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/nolib)
  gtest_discover_tests(room_client_missing_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()
