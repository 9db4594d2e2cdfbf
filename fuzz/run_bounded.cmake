# cmake -DFUZZER=<target> -DSEEDS=<seed folder> -DREGRESSIONS=<folder> \
#       -DWORK_DIR=<scratch folder> -DSECONDS=<n> -P run_bounded.cmake
#
# Runs each file of REGRESSIONS once, then fuzzes for SECONDS from a fresh copy
# of SEEDS in WORK_DIR. Fails on any crash, leak, timeout or sanitizer report;
# the offending input is left in WORK_DIR/artifacts.
foreach(_var FUZZER SEEDS WORK_DIR SECONDS)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "run_bounded.cmake: ${_var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")
file(GLOB _seeds "${SEEDS}/*")
file(COPY ${_seeds} DESTINATION "${WORK_DIR}/corpus")
set(_common -timeout=10 -rss_limit_mb=2048 "-artifact_prefix=${WORK_DIR}/artifacts/")

if(DEFINED REGRESSIONS AND IS_DIRECTORY "${REGRESSIONS}")
  file(GLOB _regressions LIST_DIRECTORIES false "${REGRESSIONS}/*")
  list(FILTER _regressions EXCLUDE REGEX "\\.md$")
  if(_regressions)
    execute_process(COMMAND "${FUZZER}" ${_common} ${_regressions}
                    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "a saved regression input fails again (exit ${_rc}); see above")
    endif()
  endif()
endif()

execute_process(COMMAND "${FUZZER}" ${_common} -max_total_time=${SECONDS} -print_final_stats=1
                        "${WORK_DIR}/corpus"
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(GLOB _artifacts "${WORK_DIR}/artifacts/*")
  message(FATAL_ERROR "the fuzzer found a failure (exit ${_rc}): ${_artifacts}")
endif()
