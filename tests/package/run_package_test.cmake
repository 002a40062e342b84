# Installs the build into a scratch prefix, then builds and runs a consumer twice: once found
# with find_package(TavroApi), once compiled with the flags pkg-config gives for tavroapi.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, C_COMPILER.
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
message(STATUS "find_package and pkg-config consumers work")
