# KORVEX_PYTHON: the Python package in python/, built with pybind11 for the interpreter
# Python3_EXECUTABLE. That defaults to /usr/bin/python3 where it exists: Debian's own interpreter,
# the one its python3-numpy and python3-pybind11 serve, while the first python3 on the PATH may be
# another (a pyenv or conda one without numpy). Left unset, KORVEX_PYTHON is on when that Python,
# its numpy and pybind11 are found, and off (saying so) otherwise and in sanitizer builds, whose
# instrumented library an uninstrumented interpreter cannot load.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter of the korvex package")
endif()

if(NOT DEFINED KORVEX_PYTHON)
    if(KORVEX_SANITIZE)
        message(STATUS "korvex: the Python package is skipped in a sanitizer build (KORVEX_PYTHON=OFF)")
        set(korvex_python_default OFF)
    else()
        set(korvex_python_default AUTO)
    endif()
elseif(KORVEX_PYTHON)
    set(korvex_python_default ON)
else()
    set(korvex_python_default OFF)
endif()

if(NOT korvex_python_default STREQUAL "OFF")
    find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
    if(Python3_FOUND)
        find_package(pybind11 CONFIG)
    endif()
    if(Python3_FOUND AND pybind11_FOUND)
        set(korvex_python_default ON)
    elseif(korvex_python_default STREQUAL "ON")
        message(FATAL_ERROR "KORVEX_PYTHON=ON needs Python 3 with numpy (found: ${Python3_FOUND}, "
            "interpreter ${Python3_EXECUTABLE}) and pybind11 (found: ${pybind11_FOUND}); on Debian "
            "install python3-dev python3-numpy python3-pybind11, or name another interpreter with "
            "-DPython3_EXECUTABLE=...")
    else()
        message(STATUS "korvex: the Python package is skipped: Python 3 with numpy "
            "(${Python3_EXECUTABLE}: ${Python3_FOUND}) or pybind11 (${pybind11_FOUND}) not found")
        set(korvex_python_default OFF)
    endif()
endif()
option(KORVEX_PYTHON "Build the korvex Python package (python/)" ${korvex_python_default})
if(KORVEX_PYTHON)
    message(STATUS "korvex: the Python package is built for ${Python3_EXECUTABLE} (${Python3_VERSION})")
    # The extension module links the library into a shared object, static library or not.
    set_target_properties(korvex PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
