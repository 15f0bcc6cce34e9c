# Helpers shared by every target of the project.

set(RESTIVA_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH RESTIVA_ROOT)
set(RESTIVA_SDK_SOURCES ${RESTIVA_ROOT}/sdk/src)
cmake_path(NORMAL_PATH RESTIVA_SDK_SOURCES)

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

# restiva_link_include_root(<root> <source folder> <path>): makes <root>/<path> a link to
# <source folder>, so that <root> as an include directory shows that folder and nothing else.
function(restiva_link_include_root root source path)
  cmake_path(GET path PARENT_PATH parent)
  file(MAKE_DIRECTORY ${root}/${parent})
  file(CREATE_LINK ${source} ${root}/${path} SYMBOLIC)
endfunction()

# The Python module's own sources include each other as "python/..."; so do the tests of its
# interpreter-free parts.
set(RESTIVA_PYTHON_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include/restiva_sdk)
restiva_link_include_root(${RESTIVA_PYTHON_INCLUDE_ROOT} ${RESTIVA_SDK_SOURCES}/python python)

# Test programs include shared test helpers as "support/...".
set(RESTIVA_TEST_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include/tests)
restiva_link_include_root(${RESTIVA_TEST_INCLUDE_ROOT} ${RESTIVA_ROOT}/tests/support support)

# restiva_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): the static library of the folder whose
# CMakeLists.txt calls it. Sources include project headers by their path below sdk/src (SDK
# folders) or below the repository root (foundation/, qv-ble-core/). A library exports only its
# own folder: its public include root is a folder in the build tree holding nothing but a link
# to the library's source folder under that path, so including another folder's header takes
# linking that folder's library. DEPS are the libraries its headers include, PRIVATE_DEPS those
# only its sources include.
function(restiva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  cmake_path(IS_PREFIX RESTIVA_SDK_SOURCES ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE under_sdk)
  if(under_sdk)
    cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${RESTIVA_SDK_SOURCES} OUTPUT_VARIABLE folder)
  else()
    cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${RESTIVA_ROOT} OUTPUT_VARIABLE folder)
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/include/${name})
  restiva_link_include_root(${include_root} ${CMAKE_CURRENT_SOURCE_DIR} ${folder})
  target_include_directories(${name} PUBLIC ${include_root} ${ASIO_INCLUDE_DIR})
  target_compile_definitions(${name} PUBLIC ASIO_NO_DEPRECATED)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  restiva_warnings(${name})
endfunction()

# restiva_executable(<kind> <name> SOURCES ... [DEPS ...] [INCLUDES ...] [LABELS ...]): a program
# of the tests folder calling it, with extra include directories INCLUDES. Kinds:
#   gtest      a GoogleTest program registered with CTest. The label "tsan" marks concurrency
#              tests that CI also runs under ThreadSanitizer; the target `tsan_tests` builds
#              just those.
#   tool       a test tool that tests drive through stdin/stdout
#   benchmark  a Google Benchmark program (never run as a test)
#   fuzzer     a libFuzzer target, built only with RESTIVA_FUZZ (into <build>/fuzzers)
# Programs include test helpers by their path below tests/ ("support/...") or from their own
# folder.
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()
function(restiva_executable kind name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES;LABELS" ${ARGN})
  set(extra_deps)
  if(kind STREQUAL "gtest")
    if(NOT RESTIVA_BUILD_GTESTS)
      return()
    endif()
    set(extra_deps GTest::gtest GTest::gmock GTest::gtest_main)
  elseif(kind STREQUAL "tool")
    if(RESTIVA_FUZZ)
      return()
    endif()
  elseif(kind STREQUAL "benchmark")
    if(NOT RESTIVA_BUILD_BENCHMARKS OR RESTIVA_SANITIZE OR RESTIVA_FUZZ)
      return()
    endif()
    set(extra_deps benchmark::benchmark)
  elseif(kind STREQUAL "fuzzer")
    if(NOT RESTIVA_FUZZ)
      return()
    endif()
  else()
    message(FATAL_ERROR "restiva_executable: unknown kind ${kind}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${extra_deps})
  target_include_directories(${name} PRIVATE ${RESTIVA_TEST_INCLUDE_ROOT} ${ARG_INCLUDES})
  restiva_warnings(${name})
  if(kind STREQUAL "gtest")
    if("tsan" IN_LIST ARG_LABELS)
      add_dependencies(tsan_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
  elseif(kind STREQUAL "fuzzer")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  endif()
endfunction()
