# Run with cmake -P: lists the dynamic symbols LIBRARY defines (nm -D --defined-only, demangled)
# and fails when one of them lies outside korvex:: and tanfwd:: or names the standard library
# before its parameter list (an instantiation of a standard template). Parameters of standard types
# are part of the API (the path of save_tape is a std::string).
# Inputs (-D): LIBRARY, NM.
foreach(input LIBRARY NM)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "check_exports.cmake: ${input} is not set; pass it with -D${input}=...")
    endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only --demangle ${LIBRARY}
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed (status ${status}):\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
set(unwanted "")
foreach(line IN LISTS lines)
    # "address type name": the name may contain spaces.
    if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    # The version node the linker script defines is a symbol of its own.
    if(name MATCHES "^KORVEX_[0-9]" OR name MATCHES "^[A-Z_]+@@")
        continue()
    endif()
    list(APPEND exported "${name}")
    string(FIND "${name}" "(" parameters_at)
    set(qualified "${name}")
    if(parameters_at GREATER -1)
        string(SUBSTRING "${name}" 0 ${parameters_at} qualified)
    endif()
    if(qualified MATCHES "std::" OR
       NOT qualified MATCHES "^((typeinfo|typeinfo name|vtable) for )?(korvex|tanfwd)::")
        list(APPEND unwanted "${name}")
    endif()
endforeach()

list(LENGTH exported count)
list(JOIN exported "\n  " shown)
message(STATUS "${LIBRARY} exports ${count} symbols:\n  ${shown}")
if(count EQUAL 0)
    message(FATAL_ERROR "${LIBRARY} exports nothing; the nm listing was:\n${listing}")
endif()
if(unwanted)
    list(JOIN unwanted "\n  " shown)
    message(FATAL_ERROR "${LIBRARY} exports symbols outside its API:\n  ${shown}")
endif()
