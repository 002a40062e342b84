# The fuzz targets (fuzz/<name>_fuzzer.cc). fuzz/ builds them under libFuzzer; tests/fuzz/ builds
# them with a main that replays their regression corpora in the normal test suite.
set(TAVRO_FUZZ_TARGETS match extract template_file image standard_record synth_truth)

# One executable of fuzz target `target`, with the extra sources given (a main, or none under
# libFuzzer, which brings its own).
function(tavro_fuzz_executable name target)
  add_executable(${name} "${PROJECT_SOURCE_DIR}/fuzz/${target}_fuzzer.cc" ${ARGN})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/fuzz")
  target_link_libraries(${name} PRIVATE tavroapi tavro_cxx)
  tavro_target_flags(${name})
endfunction()
