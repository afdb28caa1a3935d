# Fails when a program defines a symbol it must not link, or lacks one it
# must: what shows that the daemon and the module link their own sides.
#   cmake -DNM=<nm> -DPROGRAM=<file> -DABSENT=<names> -DPRESENT=<names>
#         -P cmake/CheckSymbols.cmake
# Names are demangled, match up to their argument list, and are separated
# by "|".
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" ABSENT "${ABSENT}")
string(REPLACE "|" ";" PRESENT "${PRESENT}")
execute_process(COMMAND ${NM} -C --defined-only -j ${PROGRAM}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "symbols: cannot read the symbols of ${PROGRAM}")
endif()
set(symbols "\n${symbols}")

function(defines name out)
  string(FIND "${symbols}" "\n${name}(" call)
  string(FIND "${symbols}" "\n${name}\n" data)
  if(call GREATER_EQUAL 0 OR data GREATER_EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
foreach(name IN LISTS ABSENT)
  defines("${name}" found)
  if(found)
    list(APPEND problems "links ${name}")
  endif()
endforeach()
foreach(name IN LISTS PRESENT)
  defines("${name}" found)
  if(NOT found)
    list(APPEND problems "lacks ${name}")
  endif()
endforeach()
get_filename_component(program "${PROGRAM}" NAME)
if(problems)
  foreach(p IN LISTS problems)
    message("symbols: ${program} ${p}")
  endforeach()
  message(FATAL_ERROR "symbols: ${program} links what is not its side's")
endif()
message(STATUS "symbols: ${program} links its own side")
