# crossprobe_module(NAME DEPS ...): a static library of the folder's *.cpp files.
function(crossprobe_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  set(CROSSPROBE_MODULES ${CROSSPROBE_MODULES} ${name} CACHE INTERNAL "")
endfunction()

# crossprobe_test(NAME DEPS ...): one GoogleTest executable of the folder's *_test.cpp files.
# Tests that start the real executable find it through CROSSPROBE_EXE; a full build
# builds it, so test binaries do not wait for it (a module being edited stays out of their way).
function(crossprobe_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    CROSSPROBE_EXE="$<TARGET_FILE:crossprobe>"
    CROSSPROBE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
