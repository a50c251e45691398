# Fuzz targets: fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput.
# - With NB_SANITIZE=fuzzer (clang), each becomes a libFuzzer binary fuzz_<name>,
#   and the test fuzz_replay_<name> runs it once over its seed corpus
#   (fuzz/corpus/<name>/, -runs=0: nothing is mutated or written there), so
#   the sanitizer run replays every kept input under ASan + UBSan, where
#   undefined behaviour fails the test.
# - Otherwise each is linked with a small driver that replays its seed corpus,
#   registered as the test fuzz_replay_<name>.
file(GLOB NB_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${NB_FUZZ_SOURCES})
  get_filename_component(base ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${base})
  if(NB_SANITIZE STREQUAL "fuzzer")
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE bridge_core)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    if(NB_TESTS)
      add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} -runs=0 ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
  else()
    add_executable(fuzz_replay_${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE bridge_core)
    nb_test_code(fuzz_replay_${name})
    if(NB_TESTS)
      add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    endif()
  endif()
endforeach()
