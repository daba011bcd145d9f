# Runs one fuzz target for RUNS inputs from seed 1, starting from a fresh copy of its committed
# corpus in WORK, so what the fuzzer adds never lands in the source tree.
# Usage: cmake -DFUZZER=path -DCORPUS=dir -DWORK=dir -DRUNS=n [-DDICT=file] -P RunFuzz.cmake
foreach(var FUZZER CORPUS WORK RUNS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "RunFuzz.cmake needs -D${var}=...")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
file(COPY "${CORPUS}/" DESTINATION "${WORK}/corpus")

# The target's dictionary, when it has one (-DDICT=path).
set(dict_option)
if(DEFINED DICT AND EXISTS "${DICT}")
    set(dict_option "-dict=${DICT}")
endif()

execute_process(
    COMMAND "${FUZZER}" -runs=${RUNS} -seed=1 -print_final_stats=1 ${dict_option}
            "-artifact_prefix=${WORK}/artifacts/" "${WORK}/corpus"
    RESULT_VARIABLE result)

if(NOT result EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${result}); the input that failed is in ${WORK}/artifacts")
endif()
