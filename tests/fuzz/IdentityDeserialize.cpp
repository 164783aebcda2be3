// Reads identities back to back from a packet-sized buffer. Only the
// documented failures may escape: a truncated form (std::out_of_range), an
// unknown type or a bad private key length (std::invalid_argument). Each
// identity read must serialize back to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Buffer.hpp"
#include "core/Identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::Buffer<5776> b;  // static: large for a stack frame
    b.copyFrom(data, unsigned(size < b.capacity() ? size : b.capacity()));
    unsigned pos = 0;
    kv::Identity id;
    try {
        while (pos < b.size()) {
            const unsigned n = id.deserialize(b, pos);
            if (n != (id.hasPrivateKey() ? 135u : 71u) || uint64_t(pos) + n > b.size()) std::abort();
            kv::Buffer<135> again;
            id.serialize(again, true);
            if (again.size() != n || std::memcmp(again.data(), b.data() + pos, n) != 0) std::abort();
            pos += n;
        }
    } catch (const std::out_of_range&) {
        if (id.hasPrivateKey() || bool(id)) std::abort();  // a failed read leaves nothing behind
    } catch (const std::invalid_argument& e) {
        if (std::strcmp(e.what(), "unsupported identity type") != 0 && std::strcmp(e.what(), "invalid private key") != 0)
            std::abort();
        if (id.hasPrivateKey() || bool(id)) std::abort();
    }
    return 0;
}
