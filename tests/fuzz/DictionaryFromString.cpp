// Any byte string parses; printing and re-parsing must give the same
// dictionary, and printing that must give the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/Dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Cap the length as the unsigned parameter would.
    const unsigned length = size > 0xffffffffu ? 0xffffffffu : unsigned(size);
    kv::Dictionary first;
    first.fromString(reinterpret_cast<const char*>(data), length);
    const std::string text = first.toString();
    const kv::Dictionary second(text);
    if (second != first || second.toString() != text) {
        std::fprintf(stderr, "Dictionary text round trip changed the contents\n");
        std::abort();
    }
    return 0;
}
