# Benchmarks: bench/<name>_bench.cpp, each its own program bench_<name>
# (run them all with scripts/bench.sh). They may use the test support paths.
file(GLOB NB_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
if(NB_TESTS)
  foreach(src ${NB_BENCH_SOURCES})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_bench$" "" name ${base})
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE test_support)
  endforeach()
endif()
