# Checks the tool's man page as it is installed: PAGE is the built tavro.1 (install copies it as
# it is). Its sections are all there, the paragraphs on the formats appear once, and it names no
# folder of the build tree (an installed tool uses none). With man(1) installed, the page is also
# rendered and its headings looked for in what a reader sees. Inputs: PAGE, SOURCE_DIR, BUILD_DIR.
cmake_policy(VERSION 3.20)
file(READ "${PAGE}" page)
set(failures "")

foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "\"SUBCOMMANDS IN DETAIL\"" "\"EXIT STATUS\"" EXAMPLES
                "\"SEE ALSO\"")
  string(FIND "${page}" "\n.SH ${section}\n" at)
  if(at LESS 0)
    string(APPEND failures "no section ${section}\n")
  endif()
endforeach()

# NAME: the name and a description of more than the name.
if(NOT page MATCHES "\n\\.SH NAME\ntavro \\\\- [a-z][^\n]*fingerprint[^\n]*\n")
  string(APPEND failures "NAME gives no description\n")
endif()

# Each paragraph of the formats once (they used to stand under every subcommand).
foreach(opening "Images: PNG" "Templates: ISO/IEC" "A file name of [^ ]+ stands" "A store is an SQLite")
  string(REGEX MATCHALL "${opening}" found "${page}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    string(APPEND failures "\"${opening}\" appears ${count} times, not once\n")
  endif()
endforeach()

foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}")
  string(FIND "${page}" "${tree}" at)
  if(at GREATER_EQUAL 0)
    string(APPEND failures "names the folder ${tree}\n")
  endif()
endforeach()
if(NOT page MATCHES "PREFIX/share/tavroapi/examples")
  string(APPEND failures "does not say where an installed tool takes the sample prints from\n")
endif()

# The exit status of match is its decision.
if(NOT page MATCHES "\\.B 1\nthey do not match")
  string(APPEND failures "EXIT STATUS does not give match's 1 for no match\n")
endif()

find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 "${MAN}" -l "${PAGE}"
                  OUTPUT_VARIABLE shown ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR warnings)
    string(APPEND failures "man -l failed (${rc}): ${warnings}\n")
  endif()
  foreach(heading "NAME" "EXIT STATUS" "EXAMPLES" "SEE ALSO")
    if(NOT shown MATCHES "\n${heading}\n")
      string(APPEND failures "man -l shows no heading ${heading}\n")
    endif()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "${PAGE}:\n${failures}")
endif()
