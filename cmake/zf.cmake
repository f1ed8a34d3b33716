# One helper per kind of target, so every folder's CMakeLists reads the same.
#
#   zf_library(NAME name SOURCES a.cpp ... DEPS target ... [FOR_SIZE])
#   zf_test(NAME name SOURCES a_test.cpp ... DEPS target ... [LABELS unit] [TIMEOUT s])
#   zf_fuzz(NAME name SOURCES f.cpp ... DEPS target ... [SECONDS 30])
#   zf_program(NAME name SOURCES main.cpp ... DEPS target ...)
include_guard(GLOBAL)
include(GoogleTest)

# GCC 12 misreads the frame allocation of Asio coroutines that it inlines into their caller as a
# mismatched new/delete pair (a false positive), in every folder that uses coroutines. The
# clang build keeps the warning, so a real mismatch is still reported there.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# FOR_SIZE: code that runs at start-up and on control messages rather than for every byte that
# moves; compiled for size, it keeps the programs' resident memory down.
function(zf_library)
  cmake_parse_arguments(A "FOR_SIZE" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(A_FOR_SIZE)
    target_compile_options(${A_NAME} PRIVATE -Os)
  endif()
endfunction()

function(zf_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# Tests are discovered when CTest runs, so each test case is its own CTest entry and runs in
# parallel with the others.
function(zf_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    ZF_BINARY_DIR="${PROJECT_BINARY_DIR}" ZF_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENVIRONMENT}")
endfunction()

# libFuzzer targets exist only in the clang build; CTest runs each for a bounded time. Each
# target starts from its checked-in seeds (fuzz/corpus/NAME/, made by fuzz_make_seeds), which a
# run only reads: libFuzzer writes what it finds to the first corpus folder, here one in the
# build tree, and reads the others.
function(zf_fuzz)
  cmake_parse_arguments(A "" "NAME;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ZF_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${A_NAME})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${A_NAME} has no seed corpus: ${seeds}")
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.corpus)
  add_test(NAME ${A_NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${A_NAME}> -max_total_time=${A_SECONDS} -rss_limit_mb=2048
            -timeout=10 -print_final_stats=0 ${corpus} ${seeds})
  set_tests_properties(${A_NAME} PROPERTIES LABELS fuzz TIMEOUT ${A_SECONDS}0
    FIXTURES_REQUIRED ${A_NAME}_corpus)
  add_test(NAME ${A_NAME}_corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
  set_tests_properties(${A_NAME}_corpus PROPERTIES FIXTURES_SETUP ${A_NAME}_corpus LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY ZF_FUZZ_TARGETS
    "${A_NAME}\t$<TARGET_FILE:${A_NAME}>\t${seeds}\n")
endfunction()

# Lists the fuzz targets for scripts/fuzz in BUILD/fuzz_targets.txt, one a line: name, program
# and seed folder, separated by tabs. Called once, after every folder.
function(zf_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY ZF_FUZZ_TARGETS)
  list(JOIN lines "" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}")
endfunction()
