#ifndef KV_CORE_AVX512_INTRINSICS_HPP
#define KV_CORE_AVX512_INTRINSICS_HPP

// For the files built with AVX-512 flags only (see cmake/KvLayer.cmake).

#include <immintrin.h>

// g++ 12 reports the deliberately undefined pass-through operand inside its
// own 512-bit intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#endif
