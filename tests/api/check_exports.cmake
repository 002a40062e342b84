# Compares the defined dynamic symbols of LIBRARY (read with NM) with the sorted list in EXPECTED.
execute_process(
  COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
  # posix format: name type value size; version definitions are type A and are not symbols.
  if(line MATCHES "^([^ ]+) ([A-Za-z])")
    if(NOT CMAKE_MATCH_2 STREQUAL "A")
      list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(SORT actual)

file(STRINGS "${EXPECTED}" expected)
list(SORT expected)

if(NOT actual STREQUAL expected)
  list(JOIN actual "\n  " a)
  list(JOIN expected "\n  " e)
  message(FATAL_ERROR "exported symbols differ\nexpected:\n  ${e}\nactual:\n  ${a}")
endif()
list(LENGTH actual n)
message(STATUS "${n} exports, as expected")
