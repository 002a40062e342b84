# Writes the man page of the tool with help2man: the synopsis, description and options from
# `TOOL --help` and `TOOL --version`, and a section with the help of every subcommand that
# `TOOL --help` lists. Inputs: TOOL, HELP2MAN, OUTPUT.
# The tool runs by its name from the PATH, so that its usage lines name it as a user types it.
get_filename_component(tool_dir "${TOOL}" DIRECTORY)
get_filename_component(tool_name "${TOOL}" NAME)
set(run ${CMAKE_COMMAND} -E env "PATH=${tool_dir}:$ENV{PATH}")
execute_process(COMMAND ${run} "${tool_name}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${rc})")
endif()

# The subcommands are the indented first words of the lines after "Subcommands:".
string(REGEX REPLACE ".*\n[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:\n" "" listed "${help}")
string(REGEX REPLACE "\n\n.*" "" listed "${listed}")
string(REGEX MATCHALL "(^|\n) +[a-z][a-z0-9-]*" names "${listed}")
if(NOT names)
  message(FATAL_ERROR "${TOOL} --help lists no subcommands")
endif()

set(include_text "[SUBCOMMANDS IN DETAIL]\n")
foreach(entry IN LISTS names)
  string(STRIP "${entry}" name)
  execute_process(COMMAND ${run} "${tool_name}" "${name}" --help OUTPUT_VARIABLE sub RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${name} --help failed (${rc})")
  endif()
  # Literal text for roff: backslashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" sub "${sub}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" sub "${sub}")
  string(APPEND include_text ".SS ${name}\n.nf\n${sub}\n.fi\n")
endforeach()

get_filename_component(folder "${OUTPUT}" DIRECTORY)
set(include_file "${folder}/tavro.h2m")
file(WRITE "${include_file}" "${include_text}")
execute_process(
  COMMAND ${run} "${HELP2MAN}" --no-info --section=1
          "--name=fingerprint templates from images, matching and identification"
          "--include=${include_file}" "--output=${OUTPUT}" "${tool_name}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
