# Installs the build into a scratch prefix, then builds and runs a consumer twice: once found
# with find_package(TavroApi), once compiled with the flags pkg-config gives for tavroapi.
# With the tool built, also checks that the tool, its man page and its sample prints are
# installed, that the installed tool prints the project's version and that its demo reads the
# installed samples.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, C_COMPILER, VERSION, WITH_TOOL.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGV}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/cmake-consumer" -G "${GENERATOR}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-consumer")
run("${WORK_DIR}/cmake-consumer/consumer" "${WORK_DIR}/cmake.iso")

file(GLOB_RECURSE pc_files "${prefix}/*/tavroapi.pc")
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(pkg-config --cflags --libs tavroapi)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 "${SOURCE_DIR}/consumer.c" ${flags} -o "${WORK_DIR}/pc-consumer")
run(pkg-config --variable=libdir tavroapi)
string(STRIP "${run_output}" libdir)
set(ENV{LD_LIBRARY_PATH} "${libdir}")
run("${WORK_DIR}/pc-consumer" "${WORK_DIR}/pc.iso")

if(WITH_TOOL)
  foreach(file bin/tavro share/man/man1/tavro.1 share/tavroapi/examples/101_1.pgm
               include/tavroapi.h)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "the install has no ${file}")
    endif()
  endforeach()
  file(GLOB_RECURSE config_files "${prefix}/*/cmake/TavroApi/TavroApiConfig.cmake")
  if(NOT config_files OR NOT pc_files)
    message(FATAL_ERROR "the install lacks the CMake package or the pkg-config file")
  endif()
  file(READ "${prefix}/share/man/man1/tavro.1" man_page)
  foreach(word ".TH TAVRO \"1\"" "SUBCOMMANDS IN DETAIL" "identify")
    string(FIND "${man_page}" "${word}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the man page does not mention ${word}")
    endif()
  endforeach()

  run("${prefix}/bin/tavro" --version)
  if(NOT run_output STREQUAL "tavro ${VERSION}\n")
    message(FATAL_ERROR "tavro --version printed '${run_output}', not 'tavro ${VERSION}'")
  endif()
  # The demo's default folder is the installed one, whatever the source tree: its help says so in
  # words (the same in the man page, written in the build tree), and the demo runs without
  # --examples from another folder.
  run("${prefix}/bin/tavro" demo --help)
  string(FIND "${run_output}" "PREFIX/share/tavroapi/examples" at)
  if(at LESS 0)
    message(FATAL_ERROR "the installed demo does not say where its samples are:\n${run_output}")
  endif()
  execute_process(COMMAND "${prefix}/bin/tavro" demo -o "${WORK_DIR}/demo" WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed demo failed without --examples (${rc}): ${err}")
  endif()
endif()
message(STATUS "find_package and pkg-config consumers work")
