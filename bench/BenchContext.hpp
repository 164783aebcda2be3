#ifndef KV_BENCH_BENCHCONTEXT_HPP
#define KV_BENCH_BENCHCONTEXT_HPP

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

// Every benchmark report names its build type and core count, so figures
// from different machines and builds are never compared unawares.
inline void addBuildContext() {
#if defined(__OPTIMIZE__) && defined(NDEBUG)
    benchmark::AddCustomContext("build", "optimised, NDEBUG");
#elif defined(__OPTIMIZE__)
    benchmark::AddCustomContext("build", "optimised, assertions on");
#else
    benchmark::AddCustomContext("build", "unoptimised");
#endif
#ifdef KV_BUILD_TYPE
    // The crypto files build at -O3 in every type but Debug (cmake/KvLayer.cmake).
    const std::string type = KV_BUILD_TYPE[0] ? KV_BUILD_TYPE : "none";
    benchmark::AddCustomContext("build_type", type);
    benchmark::AddCustomContext("crypto_opt", type == "Debug" ? "as build" : "-O3");
#endif
    benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
}

// The main of a program whose benchmarks need no set-up of their own.
inline int runBenchmarksWithContext(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    addBuildContext();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#endif
