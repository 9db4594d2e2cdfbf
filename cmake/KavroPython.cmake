# Finds the CPython interpreters to build for (2.7 and 3.8 or later, each with its
# headers) and offers kavro_add_python_modules(<name> <sources>...), which makes
# the extension module <name> once per interpreter found.
#
# The two main interpreters, PYTHON2 and PYTHON3, come from, in order:
#   PYTHON2 / PYTHON3 as a cache entry (-DPYTHON3=...) or environment variable;
#   otherwise discovery:
#     Python 2.7: `python2.7` / `python2` on PATH when they run, then the newest
#       pyenv-installed 2.7 (`pyenv root`, or ~/.pyenv);
#     Python 3: every `python3` on PATH that has its headers, preferring one that
#       imports numpy, then the distribution's own (installed under /usr, where
#       Debian's python3-numpy goes), then the first.
# More Python 3 interpreters, one per minor version that PYTHON3 is not, come
# from KAVRO_EXTRA_PYTHONS: "auto" (the default) finds every `python3.X` on PATH
# and every pyenv-installed 3.X (newest patch release first) of 3.8 or later;
# a list of interpreters builds for those; an empty value for none.
# An interpreter that is not found is skipped with a message, unless
# KAVRO_REQUIRED_PYTHONS names it: a major ("2;3": PYTHON2 and PYTHON3) or a
# version ("3.13"). At least one interpreter must be found. Nothing
# machine-specific is written into the project.
#
# Results:
#   KAVRO_PYTHONS: the version of every interpreter found, PYTHON2's and
#     PYTHON3's first (e.g. "2.7;3.11;3.8;3.12");
#   for each version V of KAVRO_PYTHONS:
#     KAVRO_PYTHON_<V>: the interpreter; KAVRO_PYTHON_<V>_MAJOR: 2 or 3;
#     KAVRO_PYTHON_<V>_NAME: what names its targets and tests: "python2" and
#       "python3" for PYTHON2 and PYTHON3, "python<V>" for the others;
#     KAVRO_PYTHON_<V>_INCLUDE_DIR, KAVRO_PYTHON_<V>_EXT_SUFFIX;
#   KAVRO_PYTHON_VERSIONS: the majors of PYTHON2 and PYTHON3 found ("2;3"), and
#     for each: PYTHON<M>, PYTHON<M>_VERSION, PYTHON<M>_INCLUDE_DIR and
#     PYTHON<M>_EXT_SUFFIX.
#
# Each interpreter's modules go to a folder of their own, python<V>/ beside
# the CMakeLists.txt that makes them (python2.7/kavro_decision_tree.so,
# python3.11/kavro_decision_tree.cpython-311-x86_64-linux-gnu.so): a Python 3
# loads a plain `.so` too, so a folder shared by two interpreters would let one
# find the other's module and fail on its missing symbols.

set(KAVRO_REQUIRED_PYTHONS "" CACHE STRING
    "Pythons that must be found: majors (2;3, for PYTHON2 and PYTHON3) or versions (3.13)")
set(KAVRO_EXTRA_PYTHONS "auto" CACHE STRING
    "More Python 3 interpreters to build for: auto (python3.X on PATH and pyenv's), a list, or empty")

# The minor versions of Python 3 the project supports, each reported when missing.
set(_kavro_supported_python3 3.8 3.9 3.10 3.11 3.12 3.13)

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

function(_kavro_pyenv_root out)
  execute_process(COMMAND pyenv root OUTPUT_VARIABLE pyenv_root
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE pyenv_rc)
  if(NOT pyenv_rc EQUAL 0 OR NOT pyenv_root)
    set(pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  set(${out} "${pyenv_root}" PARENT_SCOPE)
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
    _kavro_pyenv_root(pyenv_root)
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

# The candidates for KAVRO_EXTRA_PYTHONS=auto: `python3.X` on PATH, then
# pyenv's installed 3.X, newest release first (3.12.1 before 3.12.0). A pyenv
# shim of a version not selected does not run, and is passed over by the probe.
function(_kavro_extra_python_candidates out)
  set(found)
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS path_dirs)
    if(dir)
      file(GLOB on_path "${dir}/python3.*")
      list(FILTER on_path INCLUDE REGEX "/python3\\.[0-9]+$")
      list(SORT on_path COMPARE NATURAL)
      list(APPEND found ${on_path})
    endif()
  endforeach()
  _kavro_pyenv_root(pyenv_root)
  file(GLOB pyenv_pythons "${pyenv_root}/versions/3.*/bin/python3.*")
  list(FILTER pyenv_pythons INCLUDE REGEX "/versions/3\\.[0-9.]+/bin/python3\\.[0-9]+$")
  list(SORT pyenv_pythons COMPARE NATURAL ORDER DESCENDING)
  list(APPEND found ${pyenv_pythons})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(KAVRO_PYTHONS)

# _kavro_use_python(<interpreter> <name>): builds for the interpreter just
# probed (_probe_*), its targets and tests named <name>.
macro(_kavro_use_python interpreter name)
  set(_v ${_probe_VERSION})
  list(APPEND KAVRO_PYTHONS ${_v})
  set(KAVRO_PYTHON_${_v} "${interpreter}")
  string(REGEX REPLACE "\\..*" "" KAVRO_PYTHON_${_v}_MAJOR "${_v}")
  set(KAVRO_PYTHON_${_v}_NAME ${name})
  set(KAVRO_PYTHON_${_v}_INCLUDE_DIR "${_probe_INCLUDE}")
  set(KAVRO_PYTHON_${_v}_EXT_SUFFIX "${_probe_SUFFIX}")
  add_library(kavro_${name}_headers INTERFACE)
  target_include_directories(kavro_${name}_headers SYSTEM INTERFACE "${_probe_INCLUDE}")
  if(KAVRO_PYTHON_${_v}_MAJOR EQUAL 2)
    # Python 2.7's headers use the `register` keyword, removed in C++17.
    target_compile_options(kavro_${name}_headers INTERFACE -Wno-register)
  endif()
endmacro()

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
  set(${_var}_VERSION "${_probe_VERSION}")
  set(${_var}_INCLUDE_DIR "${_probe_INCLUDE}")
  set(${_var}_EXT_SUFFIX "${_probe_SUFFIX}")
  list(APPEND KAVRO_PYTHON_VERSIONS ${_major})
  message(STATUS "Python ${_probe_VERSION} (${_var}): ${${_var}} (headers in ${_probe_INCLUDE}, "
                 "modules in python${_probe_VERSION}/, named *${_probe_SUFFIX})")
  _kavro_use_python("${${_var}}" python${_major})
endforeach()

# The other Python 3 interpreters: one per minor version, never PYTHON3's.
if(KAVRO_EXTRA_PYTHONS STREQUAL "auto")
  _kavro_extra_python_candidates(_candidates)
  set(_extra_asked FALSE)
else()
  set(_candidates ${KAVRO_EXTRA_PYTHONS})
  set(_extra_asked TRUE)
endif()
set(_extra_found)
set(_extra_versions)
foreach(_candidate IN LISTS _candidates)
  _kavro_probe_python("${_candidate}" _probe)
  set(_fits FALSE)
  if(_probe_OK)
    _kavro_version_fits(3 ${_probe_VERSION} _fits)
  endif()
  if(NOT _fits)
    if(_extra_asked)
      message(WARNING "KAVRO_EXTRA_PYTHONS: ${_candidate} does not run, has no headers "
                      "(Python.h) or is not Python 3.8 or later: skipped")
    endif()
    continue()
  endif()
  if(_probe_VERSION IN_LIST KAVRO_PYTHONS)
    get_filename_component(_real "${_candidate}" REALPATH)
    get_filename_component(_real_built "${KAVRO_PYTHON_${_probe_VERSION}}" REALPATH)
    if(_real STREQUAL _real_built)
      continue()  # the interpreter already built for, by another name
    endif()
    if(_extra_asked OR NOT _probe_VERSION IN_LIST _extra_found)
      message(STATUS "Python ${_probe_VERSION}: ${_candidate} skipped, "
                     "the modules for ${_probe_VERSION} are built for ${KAVRO_PYTHON_${_probe_VERSION}}")
    endif()
    list(APPEND _extra_found ${_probe_VERSION})
    continue()
  endif()
  list(APPEND _extra_found ${_probe_VERSION})
  if(_probe_NUMPY)
    set(_suites "every suite")
  else()
    set(_suites "no numpy: the suites that need it skip")
  endif()
  message(STATUS "Python ${_probe_VERSION}: ${_candidate} (headers in ${_probe_INCLUDE}, "
                 "modules in python${_probe_VERSION}/; ${_suites})")
  _kavro_use_python("${_candidate}" python${_probe_VERSION})
  list(APPEND _extra_versions ${_probe_VERSION})
endforeach()
# PYTHON2's and PYTHON3's first, then the others from the oldest.
list(REMOVE_ITEM KAVRO_PYTHONS ${_extra_versions})
list(SORT _extra_versions COMPARE NATURAL)
list(APPEND KAVRO_PYTHONS ${_extra_versions})
foreach(_version IN LISTS _kavro_supported_python3)
  if(NOT _version IN_LIST KAVRO_PYTHONS)
    message(STATUS "Python ${_version}: not found, no module for it "
                   "(name its interpreter in KAVRO_EXTRA_PYTHONS to build one)")
  endif()
endforeach()
foreach(_required IN LISTS KAVRO_REQUIRED_PYTHONS)
  if(_required MATCHES "\\." AND NOT _required IN_LIST KAVRO_PYTHONS)
    message(FATAL_ERROR "No CPython ${_required} interpreter with headers found "
                        "(KAVRO_REQUIRED_PYTHONS): name it in KAVRO_EXTRA_PYTHONS")
  endif()
endforeach()
if(NOT KAVRO_PYTHONS)
  message(FATAL_ERROR "No CPython 2.7 or 3 interpreter with headers found: set PYTHON2 or PYTHON3")
endif()

# The extension module <name> for every interpreter found: targets
# <name>_<interpreter's name> (<name>_python2, <name>_python3, <name>_python3.12,
# ...), each file <name><suffix of that interpreter> in python<version>/ of the
# current binary folder, and the target <name> that builds them all;
# <name>_MODULE_TARGETS lists the module targets. They link no libpython, since
# the interpreter that loads a module provides the symbols.
#
#   kavro_add_python_modules(<name> [OUTPUT_NAME <file name>] [PACKAGE <folder>] <sources>...)
#
# OUTPUT_NAME names the file instead of <name> (the module `_core` of targets
# kavro_tree_core_*); PACKAGE puts it in python<version>/<folder>/, where a
# package's native module is found (python/kavro_tree/__init__.py looks there).
function(kavro_add_python_modules name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_NAME;PACKAGE" "")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  set(output_name ${name})
  if(arg_OUTPUT_NAME)
    set(output_name ${arg_OUTPUT_NAME})
  endif()
  add_custom_target(${name} ALL)
  set(targets)
  foreach(version IN LISTS KAVRO_PYTHONS)
    set(target ${name}_${KAVRO_PYTHON_${version}_NAME})
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/python${version}")
    if(arg_PACKAGE)
      set(folder "${folder}/${arg_PACKAGE}")
    endif()
    add_library(${target} MODULE ${sources})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${output_name} PREFIX "" SUFFIX "${KAVRO_PYTHON_${version}_EXT_SUFFIX}"
      LIBRARY_OUTPUT_DIRECTORY "${folder}")
    target_link_libraries(${target} PRIVATE kavro_${KAVRO_PYTHON_${version}_NAME}_headers)
    add_dependencies(${name} ${target})
    list(APPEND targets ${target})
  endforeach()
  set(${name}_MODULE_TARGETS ${targets} PARENT_SCOPE)
endfunction()
