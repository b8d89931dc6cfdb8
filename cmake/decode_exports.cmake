# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the dynamic list of the symbols that the decode mode's module takes
# from the program that loads it: those it leaves undefined but the
# versioned ones of the system's libraries and the weak ones.  The file is
# written only when it changes, so that the programs are linked again only
# then.
#   cmake -DNM=nm -DMODULE=nisaru-decode.so -DOUT=FILE -P decode_exports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --format=posix ${MODULE}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not list the symbols of ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${undefined}")
set(list "{\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ @]+) U")
    string(APPEND list "  ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
string(APPEND list "};\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL list)
  file(WRITE ${OUT} "${list}")
endif()
