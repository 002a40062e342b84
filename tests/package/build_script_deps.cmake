# Runs scripts/build.sh as a user without root on a machine where no Debian package is
# installed (dpkg-query and id replaced on the PATH): the script must stop before building and
# ask for the packages of the library and the tool, and for none of the tests, benchmarks,
# Python package or clang builds. Inputs: PROJECT_DIR, WORK_DIR.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/bin")
file(WRITE "${WORK_DIR}/bin/dpkg-query" "#!/bin/sh\nexit 1\n")
file(WRITE "${WORK_DIR}/bin/id" "#!/bin/sh\necho 1000\n")
file(CHMOD "${WORK_DIR}/bin/dpkg-query" "${WORK_DIR}/bin/id"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/bin:$ENV{PATH}"
          bash "${PROJECT_DIR}/scripts/build.sh"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "build.sh went on without its packages:\n${out}\n${err}")
endif()
string(REGEX MATCH "apt-get install -y [^\n]*" request "${err}")
if(NOT request)
  message(FATAL_ERROR "build.sh printed no install command:\n${err}")
endif()
foreach(needed g\\+\\+ cmake libcli11-dev libtiff-dev nlohmann-json3-dev libstb-dev help2man libsqlite3-dev
               libpq-dev)
  if(NOT request MATCHES " ${needed}( |$)")
    message(FATAL_ERROR "build.sh does not ask for ${needed}: ${request}")
  endif()
endforeach()
foreach(unneeded libgtest-dev libbenchmark-dev clang llvm pybind11-dev python3-dask
                 python3-matplotlib)
  if(request MATCHES " ${unneeded}( |$)")
    message(FATAL_ERROR "build.sh asks for ${unneeded}, which neither the library nor the tool needs: ${request}")
  endif()
endforeach()
message(STATUS "build.sh asks for: ${request}")
