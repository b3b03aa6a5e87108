# fuzz.cmake - the fuzz targets of the exception subsystem and the exclude
# patterns.
#
# Always (with the tests): one regression driver per target, built with the
# normal compiler, that runs every file of fuzz/corpus/<target>/ through the
# target once; CTest runs them.
# With -DTOLVERN_FUZZ=ON and clang: the libFuzzer binaries themselves, the
# library instrumented for coverage; fuzz/run.sh configures and runs them.

set(TOLVERN_FUZZ_TARGETS exception_file exception_match exclude_pattern)

if(TOLVERN_BUILD_TESTS)
  foreach(target ${TOLVERN_FUZZ_TARGETS})
    add_executable(${target}_regress fuzz/${target}_fuzz.cpp fuzz/regress_main.cpp)
    target_link_libraries(${target}_regress PRIVATE tolvern_core)
    add_test(NAME fuzz_corpus_${target}
             COMMAND ${target}_regress ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  endforeach()
endif()

option(TOLVERN_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(TOLVERN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TOLVERN_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  target_compile_options(tolvern_core PRIVATE -fsanitize=fuzzer-no-link)
  foreach(target ${TOLVERN_FUZZ_TARGETS})
    add_executable(${target}_fuzz fuzz/${target}_fuzz.cpp)
    target_compile_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target}_fuzz PRIVATE tolvern_core)
    target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
