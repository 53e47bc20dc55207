# cmake -DTOOL=<program> -DPAGE=<file> -P check_page.cmake: fails when the file is not exactly
# what the program prints.
execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE printed RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed (${result})")
endif()
if(NOT EXISTS ${PAGE})
  message(FATAL_ERROR "${PAGE} is missing: run bash scripts/gen-docs.sh")
endif()
file(READ ${PAGE} committed)
string(COMPARE EQUAL "${printed}" "${committed}" same)
if(NOT same)
  message(FATAL_ERROR "${PAGE} is not what ${TOOL} prints: run bash scripts/gen-docs.sh and commit the page")
endif()
