# A helper program for the ffmpeg runner's test: it starts ffmpeg children
# and is then killed with SIGKILL (tests/media/ffmpeg_test.cpp). Pieces are read
# before the NB_TESTS option is declared, so an unset value means "on".
if(NOT DEFINED NB_TESTS OR NB_TESTS)
  add_executable(ffmpeg_spawn_helper ${CMAKE_SOURCE_DIR}/tests/helpers/ffmpeg_spawn_helper.cpp)
  target_link_libraries(ffmpeg_spawn_helper PRIVATE bridge_core)
  nb_test_code(ffmpeg_spawn_helper)
  set_target_properties(ffmpeg_spawn_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # The tests' stand-in for ffmpeg (testutil.h's FakeFFmpeg); Windows builds
  # it too (cmake/windows.cmake).
  add_executable(fake_ffmpeg ${CMAKE_SOURCE_DIR}/tests/helpers/fake_ffmpeg.cpp)
  nb_test_code(fake_ffmpeg)
  set_target_properties(fake_ffmpeg PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
