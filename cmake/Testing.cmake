# Test code is not optimised in the optimised builds: what it checks runs in the libraries, which
# keep the build's flags, and optimising the test bodies costs about 60 % more compile time.
set(VELMORA_TEST_CODE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)

# add_unit_test(NAME name SOURCES files... LIBS targets...)
# Every folder keeps its tests beside its code as <unit>_test.cpp; one test executable per folder.
# In a cross build a test finds the emulator it runs under in CROSSCOMPILING_EMULATOR, so that it
# can start the programs it checks the same way. ctest lists each executable's tests when it runs
# them, so the build itself never runs a test program.
function(add_unit_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${VELMORA_TEST_CODE_OPTIONS})
  set(environment "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    set(environment ENVIRONMENT "CROSSCOMPILING_EMULATOR=${emulator}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ${environment})
endfunction()
