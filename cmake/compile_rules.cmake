# The rules the compiler checks, checked themselves: small sources under
# tests/base/compile/ are compiled (syntax only) with the options of the
# bridge's own code. Each must compile as it stands, and each broken case
# (-DNB_BREAK_RULE=<n>) must be refused with the rule's own diagnostic:
#   unread_result   a Result, Status or Error dropped unread (every compiler)
#   guarded_access  a guarded member touched without its lock (clang only)
if(NB_TESTS)
  set(NB_RULES_DIR ${CMAKE_SOURCE_DIR}/tests/base/compile)
  # nb_base carries the options of add_compile_options (the top-level list).
  set(NB_RULES_COMPILE ${CMAKE_CXX_COMPILER} -std=c++2b -fsyntax-only
    "$<TARGET_PROPERTY:nb_base,COMPILE_OPTIONS>" -I${CMAKE_SOURCE_DIR}/src/base)

  # nb_rule_check(<source> <diagnostic regex> <broken cases...>)
  function(nb_rule_check name regex)
    add_test(NAME compile_rules.${name}.holds
      COMMAND ${NB_RULES_COMPILE} ${NB_RULES_DIR}/${name}.cpp COMMAND_EXPAND_LISTS)
    foreach(n ${ARGN})
      add_test(NAME compile_rules.${name}.broken_${n}
        COMMAND ${NB_RULES_COMPILE} -DNB_BREAK_RULE=${n} ${NB_RULES_DIR}/${name}.cpp COMMAND_EXPAND_LISTS)
      # The diagnostic, as an error: g++ writes [-Werror=x], clang [-Werror,-Wx].
      set_tests_properties(compile_rules.${name}.broken_${n} PROPERTIES PASS_REGULAR_EXPRESSION "${regex}")
    endforeach()
  endfunction()

  nb_rule_check(unread_result "error: [^\n]*\\[-Werror[=,](-W)?unused-result\\]" 1 2 3 4)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    nb_rule_check(guarded_access "error: [^\n]*\\[-Werror,-Wthread-safety-analysis\\]" 1 2 3 4)
  endif()
endif()

# The layers' one-way rule: a layer's include path (its own folder and the
# folders of the layers it links, as the build gives them) finds the headers
# below it and none above it. nb_layer_check(<layer> <header> holds|refused)
if(NB_TESTS)
  function(nb_layer_check layer header expect)
    string(REGEX REPLACE "\\.h$" "" stem ${header})
    set(name layer_rules.${layer}_${expect}_${stem})
    add_test(NAME ${name}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -fsyntax-only
        "-I$<JOIN:$<TARGET_PROPERTY:nb_${layer},INTERFACE_INCLUDE_DIRECTORIES>,;-I>"
        "-DNB_LAYER_HEADER=\"${header}\"" ${CMAKE_SOURCE_DIR}/tests/base/compile/layer_rule.cpp
      COMMAND_EXPAND_LISTS)
    if(expect STREQUAL "refused")
      # g++: "fatal error: x.h: No such file or directory"; clang: "'x.h' file not found"
      set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${header}'?:? (No such file|file not found)")
    endif()
  endfunction()

  # Each layer against the one right above it (and the side-by-side
  # protocol clients against each other), and one header it may use.
  nb_layer_check(base sys.h refused)
  nb_layer_check(platform url.h refused)
  nb_layer_check(platform errors.h holds)
  nb_layer_check(net ffmpeg.h refused)
  nb_layer_check(media api.h refused)
  nb_layer_check(media url.h holds)
  nb_layer_check(cloud onvif.h refused)
  nb_layer_check(onvif livekit_room.h refused)
  nb_layer_check(livekit manager.h refused)
  nb_layer_check(bridge ui.h refused)
  nb_layer_check(bridge detect.h holds)
  nb_layer_check(setup flags.h refused)
endif()
