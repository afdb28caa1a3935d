# Helpers shared by every component folder.

# orvo_component(<target> [SOURCES extra...] [DEPS libs...])
# One static library made of the folder's *.cpp files (and linux/ beneath it).
function(orvo_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  add_library(${name} STATIC ${srcs} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  # The components depend on one another in cycles; repeat them often enough
  # on a link line that every member pulled in late still finds its symbols.
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
endfunction()

# orvo_tests(LIBS libs... [LABELS labels...])
# One test program per *_test.cpp file in the calling folder of tests/.
function(orvo_tests)
  cmake_parse_arguments(A "" "" "LIBS;LABELS" ${ARGN})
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
    # Tests find the programs and fixtures of their own build tree.
    target_compile_definitions(${exe} PRIVATE ORVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                              ORVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
    if(A_LABELS)
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
    else()
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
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
