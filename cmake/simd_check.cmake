# Run as a script by the `simd_variants_keep_to_their_files` test:
#   cmake -DNM=<nm> -DOBJECTS=<object>|<object>... -P cmake/simd_check.cmake
# Fails when an instruction-set variant's object file defines code that
# another object file may define too (weak or indirect functions, e.g. an
# inline function kept out of line): the linker keeps one copy for every
# caller, and one built for AVX-512 would then run on processors without it.
# Weak data (the type descriptors a sanitizer build adds) holds no code.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(count 0)
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ [Wwi] (.*)$")
      message(FATAL_ERROR "FAIL ${object} defines ${CMAKE_MATCH_1}, which other object files may define too")
    endif()
  endforeach()
  math(EXPR count "${count} + 1")
endforeach()
message(STATUS "${count} variant object files define only their own symbols")
