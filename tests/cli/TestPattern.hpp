// Bytes that differ by seed and by position, so that a stream carried out of
// order, cut short or crossed with another one fails a comparison.
#ifndef KV_TESTS_CLI_TESTPATTERN_HPP
#define KV_TESTS_CLI_TESTPATTERN_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {
namespace test {

inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

}  // namespace test
}  // namespace kv

#endif
