# Finds a CPython 2.7 interpreter and its headers, and offers
# kavro_add_python2_module(<name> <sources>...) for extension modules.
#
# The interpreter comes from, in order: the PYTHON2 environment variable (or
# cache entry), `python2.7` / `python2` on PATH when they run, and the newest
# pyenv-installed 2.7 (`pyenv root`, or ~/.pyenv). Nothing machine-specific is
# written into the project.

function(_kavro_python2_works candidate out_var)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(sys.version_info[:2] != (2, 7))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out_var} TRUE PARENT_SCOPE)
  else()
    set(${out_var} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT PYTHON2)
  set(_candidates)
  if(DEFINED ENV{PYTHON2})
    list(APPEND _candidates "$ENV{PYTHON2}")
  endif()
  foreach(_name python2.7 python2)
    find_program(_kavro_py_${_name} ${_name})
    if(_kavro_py_${_name})
      list(APPEND _candidates "${_kavro_py_${_name}}")
    endif()
  endforeach()
  execute_process(COMMAND pyenv root OUTPUT_VARIABLE _pyenv_root
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _pyenv_rc)
  if(NOT _pyenv_rc EQUAL 0 OR NOT _pyenv_root)
    set(_pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  file(GLOB _pyenv_pythons "${_pyenv_root}/versions/2.7*/bin/python2.7")
  list(SORT _pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
  list(APPEND _candidates ${_pyenv_pythons})
  foreach(_candidate IN LISTS _candidates)
    _kavro_python2_works("${_candidate}" _ok)
    if(_ok)
      set(PYTHON2 "${_candidate}" CACHE FILEPATH "CPython 2.7 interpreter")
      break()
    endif()
  endforeach()
endif()
if(NOT PYTHON2)
  message(FATAL_ERROR "No CPython 2.7 interpreter found: set PYTHON2 to one")
endif()

execute_process(
  COMMAND "${PYTHON2}" -c "import sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE PYTHON2_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${PYTHON2_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "${PYTHON2} has no development headers (Python.h)")
endif()
message(STATUS "Python 2.7: ${PYTHON2} (headers in ${PYTHON2_INCLUDE_DIR})")

# Python 2.7's headers use the `register` keyword, removed in C++17.
add_library(kavro_python2_headers INTERFACE)
target_include_directories(kavro_python2_headers SYSTEM INTERFACE "${PYTHON2_INCLUDE_DIR}")
target_compile_options(kavro_python2_headers INTERFACE -Wno-register)

# An extension module `<name>.so`; it links no libpython, since the interpreter
# that loads it provides the symbols.
function(kavro_add_python2_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_libraries(${name} PRIVATE kavro_python2_headers)
endfunction()
