# The Windows build's tests: test programs of tests/ that make sense on
# Windows and need no Linux peer (network namespaces, GStreamer cameras,
# ps), each registered whole, labelled "windows", and run through
# CMAKE_CROSSCOMPILING_EMULATOR (Wine) by scripts/wine-test.sh. What differs
# between the systems is in tests/support/os.h; checks only one system can
# make skip on the other with their reason (https peers: the test library
# here has no OpenSSL server). Linux's alone: files_test (Unix modes,
# owners, links, fifos), ort_test (the runtime's .so and its texts), and the
# programs of test LANs, test cameras and /proc (probe_camera_test,
# discover_lan_test, onvif_lan_test, ui_limits_test). Not ported yet, each
# for a Linux peer it starts: ffmpeg_test, pipeline_test and live_test
# (shell scripts as ffmpeg, GStreamer cameras, /proc), registry_test and
# pipeline_e2e_test (the GStreamer RTSP camera), livekit_room_test (the
# Linux LiveKit server as a child, /proc/self/fd), entry_test (fork). Wine
# does start a Linux program for a Windows one, but its process handle
# cannot be waited on (WAIT_FAILED) nor its exit code read, so such a peer
# could not be supervised or ended from a Windows test.
if(NOT WIN32 OR NOT NB_TESTS)
  return()
endif()

# What the tests link: the whole bridge once the program links, else the
# layers below the platform code that Windows still lacks.
set(NB_WINDOWS_TESTS base/core_test net/url_test)
set(NB_WINDOWS_TEST_SUPPORT paths.cpp loopback_http.cpp)
if(NB_PROGRAM)
  set(NB_WINDOWS_TEST_CODE bridge_core)
  list(APPEND NB_WINDOWS_TESTS base/task_group_test platform/platform_test app/flags_test
    media/detect_test media/motion_test onvif/brands_test
    bridge/config_test base/log_test platform/logfile_test app/stop_test net/http_test
    app/selftest_test media/probe_test onvif/discover_test setup/ui_test
    cloud/api_test bridge/camera_test bridge/manager_test media/h264enc_test onvif/onvif_test
    media/ffmpeg_version_test)
  list(APPEND NB_WINDOWS_TEST_SUPPORT testutil.cpp os.cpp loopback_tcp.cpp cloudsim.cpp pipeline_guard.cpp
    setup_client.cpp onvif_device.cpp)
  # The tests' stand-in for ffmpeg (testutil.h's FakeFFmpeg), as on Linux.
  add_executable(fake_ffmpeg ${CMAKE_SOURCE_DIR}/tests/helpers/fake_ffmpeg.cpp)
  nb_test_code(fake_ffmpeg)
  set_target_properties(fake_ffmpeg PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
else()
  set(NB_WINDOWS_TEST_CODE nb_net)
  # The layers above net still call POSIX directly: built only by name.
  set_target_properties(nb_media nb_cloud nb_onvif nb_livekit nb_bridge nb_setup nb_app PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
list(TRANSFORM NB_WINDOWS_TEST_SUPPORT PREPEND ${CMAKE_SOURCE_DIR}/tests/support/)

# Test support that builds on Windows. Under Wine the host's root is drive
# Z:, so the folders the tests read are named through it.
add_library(test_support STATIC ${NB_WINDOWS_TEST_SUPPORT})
nb_test_code(test_support)
target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/paths.cpp PROPERTIES COMPILE_DEFINITIONS
  "NB_SOURCE_DIR=\"Z:${CMAKE_SOURCE_DIR}\";NB_BUILD_DIR=\"Z:${CMAKE_BINARY_DIR}\";NB_SHARED_DIR=\"Z:${NB_SHARED_DIR}\";NB_EXE_SUFFIX=\"${CMAKE_EXECUTABLE_SUFFIX}\"")
target_link_libraries(test_support PUBLIC ${NB_WINDOWS_TEST_CODE} PkgConfig::HTTPLIB GTest::gtest GTest::gmock)

# Stand-ins for Windows DLLs that Wine 8 lacks, for the test prefix only
# (build-win/wine/; scripts/wine-test.sh and demo.sh --windows put them in
# its system32): tests/wine/<name>.c becomes <name>.dll.
file(GLOB NB_WINE_STANDINS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*.c)
add_custom_target(wine_standins ALL)
foreach(src ${NB_WINE_STANDINS})
  get_filename_component(dll ${src} NAME_WE)
  add_library(wine_${dll} SHARED ${src})
  target_link_libraries(wine_${dll} PRIVATE advapi32)
  set_target_properties(wine_${dll} PROPERTIES OUTPUT_NAME ${dll} PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wine)
  add_dependencies(wine_standins wine_${dll})
endforeach()

foreach(t ${NB_WINDOWS_TESTS})
  get_filename_component(name ${t} NAME)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/${t}.cpp)
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  nb_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 600)
endforeach()

# The program's detection under Wine (onnxruntime.dll, the shipped model)
# against the Linux program's (build/nadrel-bridge, which scripts/test.sh
# builds first) on two of the shared pictures.
if(NB_PROGRAM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME test_image_same_as_linux
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tools/test_image_parity.py
      $<TARGET_FILE:nadrel-bridge> ${CMAKE_SOURCE_DIR}/build/nadrel-bridge
      ${NB_SHARED_DIR}/images/dog.jpg ${NB_SHARED_DIR}/images/coco_000000000139.jpg)
  set_tests_properties(test_image_same_as_linux PROPERTIES LABELS windows TIMEOUT 600)
endif()
