# Renders the manual page as plain text for Windows: groff's ASCII output
# with no bold, underline or overstrike, and CRLF line ends.
#
# Usage: cmake -DGROFF=groff -DMANUAL=man/gorvi.1 -DOUTPUT=gorvi.txt -P render-manual.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${GROFF} -t -man -Tascii -P-cbou ${MANUAL}
                OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "${GROFF} could not render ${MANUAL}: ${status}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
