# Helpers shared by every target of the project.

set(RESTIVA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH RESTIVA_ROOT)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 recognises C++20 coroutines only on GCC; clang 14 has them too.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(RESTIVA_SANITIZE)
  add_compile_options(-fsanitize=${RESTIVA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${RESTIVA_SANITIZE})
  if(RESTIVA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)  # Asio's fenced blocks use atomic_thread_fence
  endif()
endif()
if(RESTIVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (RESTIVA_FUZZ OR RESTIVA_SANITIZE MATCHES "undefined"))
  # clang 14 cannot emit -fsanitize=function data for the split parts of a coroutine
  # ("Cannot represent a difference across sections").
  add_compile_options(-fno-sanitize=function)
endif()

function(restiva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
    $<$<BOOL:${RESTIVA_WERROR}>:-Werror>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's coroutine frames come from asio::aligned_new (aligned_alloc) and go back through
    # its matching delete (free); once both are inlined into a coroutine, GCC 12 takes them
    # for a mismatched pair and reports it at the end of our coroutine.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# restiva_library(<name> SOURCES ... [DEPS ...])
function(restiva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${RESTIVA_ROOT}/sdk/src ${RESTIVA_ROOT} ${ASIO_INCLUDE_DIR})
  target_compile_definitions(${name} PUBLIC ASIO_NO_DEPRECATED)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
  restiva_warnings(${name})
endfunction()

# restiva_gtest(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest program registered
# with CTest. The label "tsan" marks concurrency tests that CI also runs under ThreadSanitizer;
# the target `tsan_tests` builds just those.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
function(restiva_gtest name)
  if(NOT RESTIVA_BUILD_GTESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${RESTIVA_ROOT}/tests)
  restiva_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()

# restiva_tool(<name> SOURCES ... [DEPS ...]): a test tool that tests drive through stdin/stdout.
function(restiva_tool name)
  if(RESTIVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${RESTIVA_ROOT}/tests)
  restiva_warnings(${name})
endfunction()

# restiva_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program (never run as a test).
function(restiva_benchmark name)
  if(NOT RESTIVA_BUILD_BENCHMARKS OR RESTIVA_SANITIZE OR RESTIVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${RESTIVA_ROOT}/tests)
  restiva_warnings(${name})
endfunction()

# restiva_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with RESTIVA_FUZZ.
function(restiva_fuzzer name)
  if(NOT RESTIVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  restiva_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  target_include_directories(${name} PRIVATE ${RESTIVA_ROOT}/tests)
endfunction()
