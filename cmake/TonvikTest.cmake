# tonvik_add_test(name [REPLACES_ALLOCATOR] [WALL_CLOCK] [LOADS_MACHINE] SOURCES ... LIBS ...): one
# GoogleTest executable whose cases are registered with ctest individually.
# REPLACES_ALLOCATOR marks a binary that defines the global operator new to
# count allocations; ThreadSanitizer's runtime defines it too, so the TSan
# build leaves such binaries out (the plain and ASan builds run them).
# WALL_CLOCK marks a binary that holds a real-time capture against the wall
# clock under a CPU hog; TSan slows the capture so much that the watchdog
# declares stalls and restarts it, which that measurement is not about, so
# the TSan build leaves it out too (the plain and ASan builds run it).
# LOADS_MACHINE marks a binary whose cases run busy loops to starve their own
# capture: ctest runs them alone, so that the hog starves no other test (a
# daemon starting beside it, a capture whose stall detection would fire).
function(tonvik_add_test name)
  cmake_parse_arguments(T "REPLACES_ALLOCATOR;WALL_CLOCK;LOADS_MACHINE" "" "SOURCES;LIBS" ${ARGN})
  if((T_REPLACES_ALLOCATOR OR T_WALL_CLOCK) AND TONVIK_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(serial FALSE)
  if(T_LOADS_MACHINE)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL ${serial})
endfunction()
