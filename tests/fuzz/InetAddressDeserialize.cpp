// Reads a sequence of serialized addresses from a packet-sized buffer.
// Only the documented failures may escape deserialize: a truncated entry
// (std::out_of_range) or an unknown type byte (std::invalid_argument).
// Every address read must serialize back to the bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Buffer.hpp"
#include "core/InetAddress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::Buffer<5776> b;  // static: large for a stack frame
    b.copyFrom(data, unsigned(size < b.capacity() ? size : b.capacity()));
    unsigned pos = 0;
    try {
        while (pos < b.size()) {
            kv::InetAddress a;
            const unsigned n = a.deserialize(b, pos);
            if (n == 0 || uint64_t(pos) + n > b.size()) std::abort();
            const uint8_t type = b[pos];
            if (type == 4 || type == 6) {
                kv::Buffer<32> again;
                a.serialize(again);
                if (again.size() != n || std::memcmp(again.data(), b.data() + pos, n) != 0) std::abort();
            } else if (!a.isNil()) {
                std::abort();
            }
            // Text form must parse back to the same address.
            if (kv::InetAddress::fromString(a.toString()) != a) std::abort();
            pos += n;
        }
    } catch (const std::out_of_range&) {
    } catch (const std::invalid_argument& e) {
        if (std::strcmp(e.what(), "invalid serialized InetAddress") != 0) std::abort();
    }
    return 0;
}
