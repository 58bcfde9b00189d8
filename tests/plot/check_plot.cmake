# Run with cmake -P: runs the benchmark chart script on one case and checks what it did.
#   chart    the sample gives a PNG file and status 0
#   refusal  a JSON file without benchmark runs gives status 1, one line on standard error and
#            no chart
# Inputs (-D): CASE, PYTHON, SCRIPT, SAMPLE, WORK_DIR.
foreach(input CASE PYTHON SCRIPT SAMPLE WORK_DIR)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "check_plot.cmake: ${input} is not set; pass it with -D${input}=...")
    endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(chart ${WORK_DIR}/chart.png)
if(CASE STREQUAL "chart")
    set(input ${SAMPLE})
    set(expected_status 0)
else()
    set(input ${WORK_DIR}/empty.json)
    file(WRITE ${input} "{\"context\": {}, \"benchmarks\": []}\n")
    set(expected_status 1)
endif()

execute_process(COMMAND ${PYTHON} ${SCRIPT} ${input} -o ${chart}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "plot_benchmarks.py on ${input}: status ${status}, expected "
        "${expected_status}\nstdout:\n${out}\nstderr:\n${err}")
endif()

if(CASE STREQUAL "chart")
    if(NOT EXISTS ${chart})
        message(FATAL_ERROR "plot_benchmarks.py reported success but wrote no ${chart}:\n${out}")
    endif()
    # The eight-byte PNG signature: 89 50 4E 47 0D 0A 1A 0A.
    file(READ ${chart} signature LIMIT 8 HEX)
    if(NOT signature STREQUAL "89504e470d0a1a0a")
        message(FATAL_ERROR "${chart} is not a PNG file (starts with ${signature})")
    endif()
    message(STATUS "plot_benchmarks.py drew ${chart}: ${out}")
else()
    string(STRIP "${err}" err_line)
    if(err_line STREQUAL "" OR err_line MATCHES "\n")
        message(FATAL_ERROR "plot_benchmarks.py should refuse ${input} with one line on standard "
            "error; it printed:\n${err}")
    endif()
    if(EXISTS ${chart})
        message(FATAL_ERROR "plot_benchmarks.py refused ${input} but still wrote ${chart}")
    endif()
endif()
