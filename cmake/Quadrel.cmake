# One library per folder: every .cpp beside the CMakeLists is a source, every *_test.cpp
# goes into the folder's one test executable.
function(quadrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PCH;NO_UNITY" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  # Unity builds (sanitizer presets) cut compile time; files whose file-local names clash
  # with a neighbour's are compiled on their own.
  foreach(f ${ARG_NO_UNITY})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  add_library(${name} STATIC ${srcs})
  add_library(quadrel::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # Precompiled headers only where build time matters (sanitizer builds): the default build
  # compiles without them so that every header has to include what it uses.
  if(QUADREL_PCH AND ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  if(tests AND QUADREL_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(QUADREL_PCH)
      target_precompile_headers(${name}_test PRIVATE ${ARG_PCH} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
endfunction()
