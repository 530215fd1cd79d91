# Writes what PROGRAM prints for FLAG to OUT, failing the build when the program fails.
# cmake -DPROGRAM=... -DFLAG=... -DOUT=... -P program_output.cmake
execute_process(COMMAND "${PROGRAM}" "${FLAG}" OUTPUT_FILE "${OUT}.tmp" ERROR_VARIABLE err
  RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} ${FLAG} failed (${rc}): ${err}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
