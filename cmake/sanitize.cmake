# Sanitizer builds (NB_SANITIZE=address|thread|fuzzer) exist to run the tests: the
# benchmarks and the browser tests' stand-in program are left out of their
# default build (still buildable by name). Deferred to the end of the
# directory so that it sees the targets of every piece.
function(nb_sanitize_trim)
  if(NB_SANITIZE STREQUAL "address" OR NB_SANITIZE STREQUAL "thread" OR NB_SANITIZE STREQUAL "fuzzer")
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      if(t MATCHES "^bench_" OR t STREQUAL "ui-harness")
        set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endif()
endfunction()
cmake_language(DEFER CALL nb_sanitize_trim)
