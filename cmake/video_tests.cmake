# A helper program for the ffmpeg runner's test: it starts ffmpeg children
# and is then killed with SIGKILL (tests/ffmpeg_test.cpp).
if(NB_TESTS)
  add_executable(ffmpeg_spawn_helper ${CMAKE_SOURCE_DIR}/tests/helpers/ffmpeg_spawn_helper.cpp)
  target_link_libraries(ffmpeg_spawn_helper PRIVATE bridge_core)
  set_target_properties(ffmpeg_spawn_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
