# cmake -DNM=<nm> -DMODULE=<file> -P CheckModuleExports.cmake
# Fails unless the module's dynamic symbol table defines `main` and nothing else.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX REPLACE "[0-9a-fA-F]+ [A-Za-z] " "" names "${symbols}")
string(STRIP "${names}" names)
if(NOT names STREQUAL "main")
  message(FATAL_ERROR "${MODULE} exports more than main:\n${symbols}")
endif()
