# Configures and builds the library alone, with every optional part off and every optional
# package hidden from CMake, as on a machine with nothing but a compiler and CMake; then checks
# that the shared library was built and that nothing else was.
# Inputs: PROJECT_DIR, WORK_DIR, GENERATOR, C_COMPILER, CXX_COMPILER.
file(REMOVE_RECURSE "${WORK_DIR}")

set(optional_packages CLI11 nlohmann_json TIFF ZLIB PNG JPEG PkgConfig GTest benchmark pybind11
    Python Python3 SQLite3)
set(hidden "")
foreach(package IN LISTS optional_packages)
  list(APPEND hidden "-DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON")
endforeach()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGV}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DTAVRO_BUILD_TOOLS=OFF -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF
    -DTAVRO_BUILD_PYTHON=OFF "-DCMAKE_PREFIX_PATH=" ${hidden})
run(${CMAKE_COMMAND} --build "${WORK_DIR}" -j 4)

file(GLOB library "${WORK_DIR}/src/libtavroapi.so")
if(NOT library)
  message(FATAL_ERROR "the library alone built no libtavroapi.so in ${WORK_DIR}/src")
endif()
foreach(part tools/tavro src/io src/tavro src/store python)
  if(EXISTS "${WORK_DIR}/${part}")
    message(FATAL_ERROR "the library alone also configured ${part}")
  endif()
endforeach()
message(STATUS "the library configures and builds alone")
