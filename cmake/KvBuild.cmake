# Shared build settings: warnings, sanitizers and the test helper every folder uses.

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
if(KV_WERROR)
  list(APPEND KV_WARNINGS -Werror)
endif()

if(KV_SANITIZE)
  string(REPLACE ";" "," _kv_san "${KV_SANITIZE}")
  add_compile_options(-fsanitize=${_kv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kv_san})
  # The sanitizers' instrumentation makes GCC's flow analysis report uninitialised reads inside
  # the standard library (std::function in std::regex) that are not there.
  list(APPEND KV_WARNINGS -Wno-maybe-uninitialized)
endif()

# kv_target_defaults(target): project warnings on one of our own targets.
function(kv_target_defaults target)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
endfunction()

# kv_link_general_library(target): links the general library into the shared library `target`. Every
# static library compiled in, kvcommon first, becomes the library's own private copy: nothing from an
# archive is exported, so no other copy in the process (a host's, another library's) stands in for
# it. That matters for fork: each copy registers fork handlers over its locks, and where calls went
# to another copy, two copies' handlers took that copy's lock and the fork waited for itself.
# Only kvcommon_processwide is exported (linked as objects, not from an archive): its state must be
# the process's, so the first copy the loader finds (the host's, when it links kvcommon itself)
# serves every library. Its fork handlers take only their own copy's lock, which no thread holds
# where another copy serves.
function(kv_link_general_library target)
  target_link_libraries(${target} PRIVATE kvcommon)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:kvcommon_processwide>)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# kv_add_gtest(name SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable registered with CTest.
include(GoogleTest)
# FORKS marks a program whose children are forked while its threads run and then use the
# libraries: it runs only without sanitizers. This compiler's sanitizer runtimes do not take their
# allocator's locks across a fork, so a child may find one held by a thread it does not have and
# wait for ever in malloc.
function(kv_add_gtest name)
  cmake_parse_arguments(ARG "FORKS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_FORKS AND KV_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
  # The target thread_tests builds every executable labelled "threads": all that a
  # ThreadSanitizer tree needs to run `ctest -L threads`.
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY KV_THREAD_TESTS ${name})
  endif()
endfunction()

# kv_add_test_child(test child SOURCES a.cpp ... LIBS lib ... DEFINE MACRO): a child program that
# the tests of `test` start, its path in MACRO; built with them, so the sanitizer stages have it too.
function(kv_add_test_child test child)
  cmake_parse_arguments(ARG "" "DEFINE" "SOURCES;LIBS" ${ARGN})
  add_executable(${child} ${ARG_SOURCES})
  kv_target_defaults(${child})
  target_link_libraries(${child} PRIVATE ${ARG_LIBS} Threads::Threads)
  add_dependencies(${test} ${child})
  target_compile_definitions(${test} PRIVATE ${ARG_DEFINE}="$<TARGET_FILE:${child}>")
endfunction()
