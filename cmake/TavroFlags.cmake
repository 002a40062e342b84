# Compiler settings shared by every target of the project.

# Warnings, language level and the floating-point rules that keep results identical on every
# platform: no contraction of a*b+c into fused operations, and SSE2 arithmetic instead of x87 on
# 32-bit x86, whose extended precision would round differently.
function(tavro_target_flags target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -ffp-contract=off)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR CMAKE_SIZEOF_VOID_P EQUAL 4 AND
       CMAKE_SYSTEM_PROCESSOR MATCHES "86")
      target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
    endif()
  endif()
endfunction()

# Sanitizers apply to everything the project builds, so that the library, its tests and its tools
# are instrumented alike. Any report stops the program (no recovery).
macro(tavro_apply_sanitizers list)
  if(NOT "${list}" STREQUAL "")
    add_compile_options(-fsanitize=${list} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${list})
  endif()
endmacro()
