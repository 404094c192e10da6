# tonvik_add_test(name [REPLACES_ALLOCATOR] SOURCES ... LIBS ...): one
# GoogleTest executable whose cases are registered with ctest individually.
# REPLACES_ALLOCATOR marks a binary that defines the global operator new to
# count allocations; ThreadSanitizer's runtime defines it too, so the TSan
# build leaves such binaries out (the plain and ASan builds run them).
function(tonvik_add_test name)
  cmake_parse_arguments(T "REPLACES_ALLOCATOR" "" "SOURCES;LIBS" ${ARGN})
  if(T_REPLACES_ALLOCATOR AND TONVIK_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
