# Every test program links tests/support/pipeline_guard.cpp, whose static
# initialiser keeps camera workers off made-up (non-loopback) addresses.
function(nb_pipeline_guard)
  if(TARGET test_support)
    target_link_options(test_support INTERFACE "LINKER:--undefined=nbtest_pipeline_guard_linked")
  endif()
endfunction()
cmake_language(DEFER CALL nb_pipeline_guard)
