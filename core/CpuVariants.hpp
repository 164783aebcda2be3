#ifndef KV_CORE_CPU_VARIANTS_HPP
#define KV_CORE_CPU_VARIANTS_HPP

// The variants of a primitive that this CPU runs, filtered once from the
// table of those built. Include only from files built without -m flags.

#include <cstddef>

namespace kv {

// True when this CPU has every feature the *Avx512.cpp files are built for.
inline bool cpuRunsAvx512Files() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("bmi2");
#else
    return false;
#endif
}

template <class Variant, size_t N>
struct CpuVariants {
    Variant list[N];
    size_t count = 0;

    // `runs` says whether this CPU can run a variant; the first (portable)
    // one must always pass, so the list is never empty.
    template <class Runs>
    CpuVariants(const Variant (&all)[N], Runs runs) noexcept : list{} {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
#endif
        for (const Variant& v : all) {
            if (runs(v)) list[count++] = v;
        }
    }

    const Variant& widest() const noexcept { return list[count - 1]; }
};

template <class Variant, size_t N, class Runs>
CpuVariants<Variant, N> cpuVariants(const Variant (&all)[N], Runs runs) noexcept {
    return CpuVariants<Variant, N>(all, runs);
}

}  // namespace kv

#endif
