# Helpers shared by every component folder.

# The macro that module code is compiled with: sources shared by the daemon
# and the module are compiled once without it and once with it.
set(ORVO_KERNEL_MACRO _KERNEL)

# orvo_component(<target> [FILES files...] [EXCLUDE files...] [SOURCES extra...]
#                [DEPS libs...] [KERNEL])
# One library of a layer (static, or shared where BUILD_SHARED_LIBS asks) (cmake/Layers.txt): the folder's *.cpp files
# (and linux/ beneath it), or only FILES where a folder holds two layers;
# less EXCLUDE, plus SOURCES. DEPS name the libraries of lower layers that it
# uses; a dependency on a higher layer, or a cycle, fails the link.
# KERNEL: module code, compiled with the kernel macro.
function(orvo_component name)
  cmake_parse_arguments(A "KERNEL" "" "FILES;EXCLUDE;SOURCES;DEPS" ${ARGN})
  orvo_folder_sources(srcs "${A_FILES}" "${A_EXCLUDE}")
  add_library(${name} ${ORVO_LIBRARY_TYPE} ${srcs} ${A_SOURCES})
  orvo_usage(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  if(A_KERNEL)
    target_compile_definitions(${name} PRIVATE ${ORVO_KERNEL_MACRO})
  endif()
endfunction()

# orvo_objects(<target> [FILES files...] [EXCLUDE files...] [KERNEL])
# The compiled sources of a folder, as orvo_component takes them, for the
# libraries that share them: sources that the daemon and the module share are
# compiled once without the kernel macro and once with it (KERNEL).
function(orvo_objects name)
  cmake_parse_arguments(A "KERNEL" "" "FILES;EXCLUDE" ${ARGN})
  orvo_folder_sources(srcs "${A_FILES}" "${A_EXCLUDE}")
  add_library(${name} OBJECT ${srcs})
  orvo_usage(${name})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  if(A_KERNEL)
    target_compile_definitions(${name} PRIVATE ${ORVO_KERNEL_MACRO})
  endif()
endfunction()

# The folder's *.cpp files and linux/*.cpp, or the files given; less exclude.
function(orvo_folder_sources out files exclude)
  if(files)
    set(srcs ${files})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  endif()
  foreach(x IN LISTS exclude)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The include path every target of the tree shares.
function(orvo_usage name)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
endfunction()

# orvo_program(<target> SOURCES files... DEPS libs...)
# A program of the system; its DEPS follow the layers as a library's do.
function(orvo_program name)
  cmake_parse_arguments(A "KERNEL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  orvo_usage(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_KERNEL)
    target_compile_definitions(${name} PRIVATE ${ORVO_KERNEL_MACRO})
  endif()
endfunction()

# orvo_programs(<set> NAMES programs... SOURCES files... DEPS libs...)
# Programs built from the same sources, each under its own name (which the
# sources see as ORVO_PROGRAM_NAME); <set> is a target that builds them all
# and the name the layer table knows them by; its ORVO_PROGRAMS property
# lists them.
function(orvo_programs set)
  cmake_parse_arguments(A "" "" "NAMES;SOURCES;DEPS" ${ARGN})
  foreach(p IN LISTS A_NAMES)
    orvo_program(${p} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
    target_compile_definitions(${p} PRIVATE ORVO_PROGRAM_NAME="${p}")
  endforeach()
  add_custom_target(${set} DEPENDS ${A_NAMES})
  set_target_properties(${set} PROPERTIES ORVO_PROGRAMS "${A_NAMES}")
endfunction()

# orvo_tests(LIBS libs... [LABELS labels...] [TIMEOUT seconds] [DEPENDS targets...])
# One test program per *_test.cpp file in the calling folder of tests/;
# TIMEOUT replaces ctest's default limit for each of its tests; DEPENDS
# names the programs of the tree that each of them runs.
function(orvo_tests)
  cmake_parse_arguments(A "" "TIMEOUT" "LIBS;LABELS;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${src})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(A_DEPENDS)
      add_dependencies(${exe} ${A_DEPENDS})
    endif()
    # Tests find the programs and fixtures of their own build tree.
    target_compile_definitions(${exe} PRIVATE ORVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                              ORVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set(props)
    if(A_LABELS)
      list(APPEND props LABELS "${A_LABELS}")
    endif()
    if(A_TIMEOUT)
      list(APPEND props TIMEOUT ${A_TIMEOUT})
    endif()
    if(props)
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# orvo_symbol_test(<test> PROGRAM <target> ABSENT names... PRESENT names...)
# A test that the program links none of the ABSENT symbols and each of the
# PRESENT ones (cmake/CheckSymbols.cmake).
function(orvo_symbol_test test)
  cmake_parse_arguments(A "" "PROGRAM" "ABSENT;PRESENT" ${ARGN})
  string(REPLACE ";" "|" absent "${A_ABSENT}")
  string(REPLACE ";" "|" present "${A_PRESENT}")
  add_test(NAME ${test}
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DPROGRAM=$<TARGET_FILE:${A_PROGRAM}>
                   -DABSENT=${absent} -DPRESENT=${present} -DREADELF=${CMAKE_READELF}
                   -DLIBDIR=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
                   -P ${CMAKE_SOURCE_DIR}/cmake/CheckSymbols.cmake)
endfunction()

# orvo_bench(<name> <source> LIBS libs...)
function(orvo_bench name src)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# The build stamp that the daemon holds against the module's: one value per
# configured build tree, compiled into both programs.
function(orvo_generate_build_stamp)
  set(out ${CMAKE_BINARY_DIR}/generated/BuildStamp.h)
  if(NOT EXISTS ${out})
    string(TIMESTAMP when "%Y-%m-%d %H:%M:%S" UTC)
    string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef salt)
    file(WRITE ${out} "#pragma once\n#define ORVO_BUILD_STAMP \"${when} ${salt}\"\n")
  endif()
endfunction()
