# Writes the man page of the tool with help2man: the synopsis and options from `TOOL --help` and
# `TOOL --version`, a section with the help of every subcommand that `TOOL --help` lists, and the
# description, exit status, examples and see-also sections of the include file STATIC. The
# paragraphs at the end of `TOOL --help` (the formats of images, templates and stores) appear
# once there; the subcommands' help, which repeats some of them, is shown without them.
# Inputs: TOOL, HELP2MAN, STATIC, OUTPUT.
# The tool runs by its name from the PATH, so that its usage lines name it as a user types it.
cmake_policy(VERSION 3.20)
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

# The paragraphs after the list, one a line; semicolons held apart from CMake's list separator.
string(REGEX REPLACE "^.*\n[Ss][Uu][Bb][Cc][Oo][Mm][Mm][Aa][Nn][Dd][Ss]:\n[^\n]*(\n[^\n]+)*\n\n" "" footer "${help}")
string(REPLACE ";" "<semicolon>" footer "${footer}")
string(REGEX MATCHALL "[^\n]+" footer_lines "${footer}")

set(include_text "[SUBCOMMANDS IN DETAIL]\n")
foreach(entry IN LISTS names)
  string(STRIP "${entry}" name)
  if(name STREQUAL "help")  # its help says only what the description says
    continue()
  endif()
  execute_process(COMMAND ${run} "${tool_name}" "${name}" --help OUTPUT_VARIABLE sub RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${name} --help failed (${rc})")
  endif()
  foreach(line IN LISTS footer_lines)
    string(REPLACE "<semicolon>" ";" line "${line}")
    string(REPLACE "${line}\n" "" sub "${sub}")
  endforeach()
  string(STRIP "${sub}" sub)
  # Literal text for roff: backslashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" sub "${sub}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" sub "${sub}")
  string(APPEND include_text ".SS ${name}\n.nf\n${sub}\n.fi\n")
endforeach()

get_filename_component(folder "${OUTPUT}" DIRECTORY)
set(include_file "${folder}/tavro.h2m")
file(READ "${STATIC}" static_text)
# Without its opening comment: from its first section on.
string(FIND "${static_text}" "\n[" first_section)
if(first_section LESS 0)
  message(FATAL_ERROR "${STATIC} has no section")
endif()
string(SUBSTRING "${static_text}" ${first_section} -1 static_text)
file(WRITE "${include_file}" "${include_text}\n${static_text}")
execute_process(
  COMMAND ${run} "${HELP2MAN}" --no-info --section=1
          "--name=extract, match and search fingerprint templates (ISO/IEC 19794-2, ANSI INCITS 378)"
          "--include=${include_file}" "--output=${OUTPUT}" "${tool_name}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
