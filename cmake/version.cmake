# Writes the build number and short revision into a header, at build time,
# only when they changed. A checkout without git history gets 0 and 0000000.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc1 ERROR_QUIET)
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2 ERROR_QUIET)
if(NOT rc1 EQUAL 0 OR build STREQUAL "")
  set(build 0)
endif()
if(NOT rc2 EQUAL 0 OR rev STREQUAL "")
  set(rev 0000000)
endif()
file(WRITE ${OUT}.tmp "#pragma once\n#define VELA_BUILD \"${build}\"\n#define VELA_REVISION \"${rev}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
