# Runs one fuzz target for ctest, as `cmake -DFUZZER=... -DCORPUS=... -DWORK=... -DMODE=...
# -DMAX_LEN=... [-DRUNS=...] -P run_target.cmake`.
#   MODE=replay: every file of CORPUS once.
#   MODE=run:    RUNS inputs mutated from CORPUS with a fixed seed.
#   MODE=random: a random seed for FUZZ_SECONDS (environment, default 60) seconds; the inputs it
#                keeps in WORK/random/corpus seed the next random run. Its output is in
#                WORK/random/log.
# Every input is bounded in time and memory. What a run finds lands in WORK/<mode>, never in
# CORPUS; a failing input is named there in the output.
file(GLOB inputs LIST_DIRECTORIES false ${CORPUS}/*)
if(NOT inputs)
  message(FATAL_ERROR "no inputs in ${CORPUS}")
endif()
set(dir ${WORK}/${MODE})
if(NOT MODE STREQUAL "random")
  file(REMOVE_RECURSE ${dir})
endif()
file(MAKE_DIRECTORY ${dir}/corpus)
set(bounds -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${dir}/)

if(MODE STREQUAL "replay")
  # Whole files, whatever their length: an input that once failed is replayed as it was.
  execute_process(COMMAND ${FUZZER} ${bounds} ${inputs} RESULT_VARIABLE rc)
elseif(MODE STREQUAL "run")
  execute_process(COMMAND ${FUZZER} -seed=1 -runs=${RUNS} -max_len=${MAX_LEN}
                          -print_final_stats=1 ${bounds} ${dir}/corpus ${CORPUS}
                  RESULT_VARIABLE rc)
elseif(MODE STREQUAL "random")
  set(seconds 60)
  if(DEFINED ENV{FUZZ_SECONDS})
    set(seconds $ENV{FUZZ_SECONDS})
  endif()
  execute_process(COMMAND ${FUZZER} -max_total_time=${seconds} -max_len=${MAX_LEN}
                          -print_final_stats=1 ${bounds} ${dir}/corpus ${CORPUS}
                  RESULT_VARIABLE rc OUTPUT_FILE ${dir}/log ERROR_FILE ${dir}/log)
else()
  message(FATAL_ERROR "MODE must be replay, run or random, not '${MODE}'")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); what it found is in ${dir}/")
endif()
