# Checks that LIBRARY exports each unmangled entry point of the tag store.
set(expected getVariablePoint getVariableAllNames getAllVariable addVariable CreateVariable
    removeAllVariable remoteVariableByName remoteVariableByPoint initializeVariableByXML)

execute_process(COMMAND nm -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(missing "")
foreach(name IN LISTS expected)
  if(NOT symbols MATCHES "[ \t]T ${name}\n")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported from ${LIBRARY}: ${missing}")
endif()
