#ifndef KV_TESTS_SUPPORT_SEEDEDRANDOMSOURCE_HPP
#define KV_TESTS_SUPPORT_SEEDEDRANDOMSOURCE_HPP

#include <cstdint>

#include "core/RandomSource.hpp"

namespace kv {
namespace testsupport {

// A repeatable source for unit tests: a counter mixed with the seed
// (splitmix64), one byte per step. Not for secrets; one thread at a time.
class SeededRandomSource : public RandomSource {
public:
    explicit SeededRandomSource(uint64_t seed) : state_(seed) {}
    void fill(void* buffer, unsigned length) override {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (unsigned i = 0; i < length; ++i) {
            uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            out[i] = uint8_t(z ^ (z >> 31));
        }
    }

private:
    uint64_t state_;
};

}  // namespace testsupport
}  // namespace kv

#endif
