# Run with cmake -P: turns every C++ block of the guide into code that the build compiles, so that
# the guide shows only code that builds against the current headers.
#
# A block is the statements of a function body: its #include lines go to the top of the file, the
# rest into a function of its own, in a namespace of its own. A block that the line before it marks
# `<!-- excerpt of PATH -->` is a copy of code in PATH (relative to the repository): it must still
# appear there verbatim, and is compiled there.
# Inputs (-D): GUIDE, SOURCE_DIR, OUTPUT.
cmake_minimum_required(VERSION 3.16)
foreach(input GUIDE SOURCE_DIR OUTPUT)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "guide_snippets.cmake: ${input} is not set; pass it with -D${input}=...")
    endif()
endforeach()

set(opening "```cpp\n")
string(LENGTH "${opening}" opening_length)
set(closing "\n```")
string(LENGTH "${closing}" closing_length)

file(READ "${GUIDE}" rest)
set(includes "")
set(functions "")
set(blocks 0)
set(excerpts 0)
while(TRUE)
    string(FIND "${rest}" "${opening}" start)
    if(start EQUAL -1)
        break()
    endif()
    string(SUBSTRING "${rest}" 0 ${start} before)
    math(EXPR code_start "${start} + ${opening_length}")
    string(SUBSTRING "${rest}" ${code_start} -1 rest)
    string(FIND "${rest}" "${closing}" end)
    if(end EQUAL -1)
        message(FATAL_ERROR "${GUIDE}: a C++ block is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} code)
    string(APPEND code "\n")
    math(EXPR after "${end} + ${closing_length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    math(EXPR blocks "${blocks} + 1")

    if(before MATCHES "<!-- excerpt of ([^ ]+) -->\n$")
        set(path "${CMAKE_MATCH_1}")
        file(READ "${SOURCE_DIR}/${path}" source)
        string(FIND "${source}" "${code}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${GUIDE}: C++ block ${blocks}, marked as an excerpt of ${path}, "
                "is no longer in that file; copy the code from the file again:\n${code}")
        endif()
        math(EXPR excerpts "${excerpts} + 1")
        continue()
    endif()

    string(REGEX MATCHALL "#include [^\n]*" block_includes "${code}")
    list(APPEND includes ${block_includes})
    string(REGEX REPLACE "#include [^\n]*\n" "" body "${code}")
    string(APPEND functions
        "namespace guide_block_${blocks} {\n[[maybe_unused]] void run() {\n${body}}\n}  // namespace guide_block_${blocks}\n\n")
endwhile()

if(blocks EQUAL 0)
    message(FATAL_ERROR "${GUIDE} has no C++ block")
endif()
list(REMOVE_DUPLICATES includes)
list(JOIN includes "\n" include_lines)
# A block may end on a result it names for the reader without using it.
file(WRITE "${OUTPUT}"
    "// Made from docs/guide.md by docs/examples/guide_snippets.cmake: do not edit.\n"
    "${include_lines}\n\n"
    "#if defined(__GNUC__)\n#pragma GCC diagnostic ignored \"-Wunused-variable\"\n#endif\n\n"
    "${functions}")
math(EXPR compiled "${blocks} - ${excerpts}")
message(STATUS "guide: ${compiled} C++ blocks to compile, ${excerpts} excerpts found in their files")
