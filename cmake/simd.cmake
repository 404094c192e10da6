# Instruction-set variants of the hand-tuned loops (see src/core/simd.hpp).
#
#   tonvik_simd_sources(<target> PORTABLE <file> AVX2 <file> AVX512 <file>
#                       [OPTIONS <flag>...])
#
# adds the portable file to the target, compiled with OPTIONS; on x86-64 also
# the AVX2 and AVX-512 files, compiled with OPTIONS plus their level's target
# flags (each into an object library <target>_simd_<level>, listed in the
# global property TONVIK_SIMD_OBJECT_LIBS), and defines TONVIK_SIMD_X86 for
# the target's own files. A build for another architecture compiles only the
# portable file.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(TONVIK_SIMD_X86 ON)
else()
  set(TONVIK_SIMD_X86 OFF)
endif()
set(TONVIK_SIMD_AVX2_FLAGS -march=x86-64-v3)
set(TONVIK_SIMD_AVX512_FLAGS -march=x86-64-v4)

function(tonvik_simd_sources target)
  cmake_parse_arguments(arg "" "PORTABLE;AVX2;AVX512" "OPTIONS" ${ARGN})
  target_sources(${target} PRIVATE ${arg_PORTABLE})
  set_source_files_properties(${arg_PORTABLE} PROPERTIES COMPILE_OPTIONS "${arg_OPTIONS}")
  if(NOT TONVIK_SIMD_X86)
    return()
  endif()
  target_compile_definitions(${target} PRIVATE TONVIK_SIMD_X86=1)
  foreach(level AVX2 AVX512)
    string(TOLOWER ${level} name)
    set(variant ${target}_simd_${name})
    add_library(${variant} OBJECT ${arg_${level}})
    target_include_directories(${variant} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${variant} PRIVATE ${arg_OPTIONS} ${TONVIK_SIMD_${level}_FLAGS})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${variant}>)
    set_property(GLOBAL APPEND PROPERTY TONVIK_SIMD_OBJECT_LIBS ${variant})
  endforeach()
endfunction()
