# Finds the CPython interpreters to build for (2.7 and 3.8 or later, each with its
# headers) and offers kavro_add_python_modules(<name> <sources>...), which makes
# the extension module <name> once per interpreter found.
#
# Each interpreter comes from, in order:
#   PYTHON2 / PYTHON3 as a cache entry (-DPYTHON3=...) or environment variable;
#   otherwise discovery:
#     Python 2.7: `python2.7` / `python2` on PATH when they run, then the newest
#       pyenv-installed 2.7 (`pyenv root`, or ~/.pyenv);
#     Python 3: every `python3` on PATH that has its headers, preferring one that
#       imports numpy, then the distribution's own (installed under /usr, where
#       Debian's python3-numpy goes), then the first.
# An interpreter that is not found is skipped with a message, unless
# KAVRO_REQUIRED_PYTHONS (e.g. "2;3") names it; at least one must be found.
# Nothing machine-specific is written into the project.
#
# Results: KAVRO_PYTHON_VERSIONS (the majors found, e.g. "2;3"), and for each
# major M found: PYTHON<M> (the interpreter), PYTHON<M>_INCLUDE_DIR and
# PYTHON<M>_EXT_SUFFIX (".so" for 2.7, ".cpython-311-x86_64-linux-gnu.so" for
# 3.11: both modules live in one folder, each interpreter loading its own).

set(KAVRO_REQUIRED_PYTHONS "" CACHE STRING "Python majors that must be found (e.g. 2;3)")

# Prints "<major>.<minor>;<include dir>;<extension suffix>;<numpy 0/1>;<distro 0/1>".
set(_kavro_python_probe [=[
import sys, sysconfig
try:
    import numpy
    has_numpy = 1
except Exception:
    has_numpy = 0
suffix = sysconfig.get_config_var('EXT_SUFFIX') or sysconfig.get_config_var('SO') or '.so'
sys.stdout.write('%d.%d;%s;%s;%d;%d' % (sys.version_info[0], sys.version_info[1],
                 sysconfig.get_paths()['include'], suffix, has_numpy,
                 int(sys.prefix == '/usr')))
]=])

# Sets <out>_OK, <out>_VERSION, <out>_INCLUDE, <out>_SUFFIX, <out>_NUMPY, <out>_DISTRO.
function(_kavro_probe_python candidate out)
  set(${out}_OK FALSE PARENT_SCOPE)
  execute_process(COMMAND "${candidate}" -c "${_kavro_python_probe}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE probe ERROR_QUIET)
  if(NOT rc EQUAL 0)
    return()
  endif()
  list(LENGTH probe n_fields)
  if(NOT n_fields EQUAL 5)
    return()
  endif()
  list(GET probe 0 version)
  list(GET probe 1 include)
  if(NOT EXISTS "${include}/Python.h")
    return()
  endif()
  list(GET probe 2 suffix)
  list(GET probe 3 numpy)
  list(GET probe 4 distro)
  set(${out}_OK TRUE PARENT_SCOPE)
  set(${out}_VERSION "${version}" PARENT_SCOPE)
  set(${out}_INCLUDE "${include}" PARENT_SCOPE)
  set(${out}_SUFFIX "${suffix}" PARENT_SCOPE)
  set(${out}_NUMPY "${numpy}" PARENT_SCOPE)
  set(${out}_DISTRO "${distro}" PARENT_SCOPE)
endfunction()

function(_kavro_version_fits major version out)
  if(major EQUAL 2)
    set(fits FALSE)
    if(version VERSION_EQUAL 2.7)
      set(fits TRUE)
    endif()
  else()
    set(fits FALSE)
    if(version VERSION_GREATER_EQUAL 3.8 AND version VERSION_LESS 4)
      set(fits TRUE)
    endif()
  endif()
  set(${out} ${fits} PARENT_SCOPE)
endfunction()

# The candidates of discovery, in order of preference before ranking.
function(_kavro_python_candidates major out)
  set(found)
  if(major EQUAL 2)
    foreach(name python2.7 python2)
      find_program(_kavro_py_${name} ${name})
      if(_kavro_py_${name})
        list(APPEND found "${_kavro_py_${name}}")
      endif()
    endforeach()
    execute_process(COMMAND pyenv root OUTPUT_VARIABLE pyenv_root
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE pyenv_rc)
    if(NOT pyenv_rc EQUAL 0 OR NOT pyenv_root)
      set(pyenv_root "$ENV{HOME}/.pyenv")
    endif()
    file(GLOB pyenv_pythons "${pyenv_root}/versions/2.7*/bin/python2.7")
    list(SORT pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
    list(APPEND found ${pyenv_pythons})
  else()
    string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
    foreach(dir IN LISTS path_dirs)
      if(dir AND EXISTS "${dir}/python3" AND NOT IS_DIRECTORY "${dir}/python3")
        list(APPEND found "${dir}/python3")
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(KAVRO_PYTHON_VERSIONS)
foreach(_major 2 3)
  set(_var PYTHON${_major})
  if(NOT ${_var} AND DEFINED ENV{${_var}} AND NOT "$ENV{${_var}}" STREQUAL "")
    set(${_var} "$ENV{${_var}}" CACHE FILEPATH "CPython ${_major} interpreter")
  endif()

  if(${_var})
    _kavro_probe_python("${${_var}}" _probe)
    if(NOT _probe_OK)
      message(FATAL_ERROR "${_var}=${${_var}} does not run, or has no headers (Python.h)")
    endif()
    _kavro_version_fits(${_major} ${_probe_VERSION} _fits)
    if(NOT _fits)
      message(FATAL_ERROR "${_var}=${${_var}} is Python ${_probe_VERSION}")
    endif()
    set(_chosen "${${_var}}")
  else()
    _kavro_python_candidates(${_major} _candidates)
    set(_chosen "")
    set(_best_rank -1)
    foreach(_candidate IN LISTS _candidates)
      _kavro_probe_python("${_candidate}" _probe)
      if(NOT _probe_OK)
        continue()
      endif()
      _kavro_version_fits(${_major} ${_probe_VERSION} _fits)
      if(NOT _fits)
        continue()
      endif()
      math(EXPR _rank "2 * ${_probe_NUMPY} + ${_probe_DISTRO}")
      if(_rank GREATER _best_rank)  # the first of the best rank wins
        set(_best_rank ${_rank})
        set(_chosen "${_candidate}")
      endif()
    endforeach()
    if(_chosen)
      set(${_var} "${_chosen}" CACHE FILEPATH "CPython ${_major} interpreter")
      _kavro_probe_python("${_chosen}" _probe)
    endif()
  endif()

  if(NOT _chosen)
    if(_major IN_LIST KAVRO_REQUIRED_PYTHONS)
      message(FATAL_ERROR "No CPython ${_major} interpreter with headers found: set ${_var}")
    endif()
    message(STATUS "No CPython ${_major} interpreter with headers found: "
                   "no module for Python ${_major} (set ${_var} to build one)")
    continue()
  endif()
  set(${_var}_INCLUDE_DIR "${_probe_INCLUDE}")
  set(${_var}_EXT_SUFFIX "${_probe_SUFFIX}")
  list(APPEND KAVRO_PYTHON_VERSIONS ${_major})
  message(STATUS "Python ${_probe_VERSION}: ${${_var}} (headers in ${_probe_INCLUDE}, "
                 "modules named *${_probe_SUFFIX})")

  add_library(kavro_python${_major}_headers INTERFACE)
  target_include_directories(kavro_python${_major}_headers SYSTEM INTERFACE "${_probe_INCLUDE}")
  if(_major EQUAL 2)
    # Python 2.7's headers use the `register` keyword, removed in C++17.
    target_compile_options(kavro_python2_headers INTERFACE -Wno-register)
  endif()
endforeach()
if(NOT KAVRO_PYTHON_VERSIONS)
  message(FATAL_ERROR "No CPython 2.7 or 3 interpreter with headers found: set PYTHON2 or PYTHON3")
endif()

# The extension module <name> for every interpreter found: targets <name>_python2
# and <name>_python3, files <name><suffix of that interpreter>, and the target
# <name> that builds them all; <name>_MODULE_TARGETS lists the module targets.
# They link no libpython, since the interpreter that loads a module provides the
# symbols.
function(kavro_add_python_modules name)
  add_custom_target(${name} ALL)
  set(targets)
  foreach(major IN LISTS KAVRO_PYTHON_VERSIONS)
    set(target ${name}_python${major})
    add_library(${target} MODULE ${ARGN})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${name} PREFIX "" SUFFIX "${PYTHON${major}_EXT_SUFFIX}")
    target_link_libraries(${target} PRIVATE kavro_python${major}_headers)
    add_dependencies(${name} ${target})
    list(APPEND targets ${target})
  endforeach()
  set(${name}_MODULE_TARGETS ${targets} PARENT_SCOPE)
endfunction()
