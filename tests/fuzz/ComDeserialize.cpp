// Reads certificates back to back from a packet-sized buffer. Only the
// documented failures may escape, and leave the certificate empty. Each one
// read re-serializes to its bytes; with strictly ascending ids its text
// form gives the same certificate back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Buffer.hpp"
#include "core/CertificateOfMembership.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::Buffer<5776> b;  // static: large for a stack frame
    static kv::Buffer<5776> again;
    b.copyFrom(data, unsigned(size < b.capacity() ? size : b.capacity()));
    unsigned pos = 0;
    kv::CertificateOfMembership com;
    try {
        while (pos < b.size()) {
            const unsigned n = com.deserialize(b, pos);
            if (n != com.byteLength() || uint64_t(pos) + n > b.size()) std::abort();
            again.clear();
            com.serialize(again);
            if (again.size() != n || std::memcmp(again.data(), b.data() + pos, n) != 0) std::abort();
            bool strictlySorted = true;
            for (size_t k = 1; k < com.qualifiers().size(); ++k)
                strictlySorted = strictlySorted && com.qualifiers()[k].id > com.qualifiers()[k - 1].id;
            // Equal ids (accepted here) all compare against the first of them.
            if (strictlySorted) {
                if (!com.isCompatibleWith(com)) std::abort();
                kv::CertificateOfMembership fromText;
                fromText.fromString(com.toString());
                if (fromText != com) std::abort();
            }
            pos += n;
        }
    } catch (const std::out_of_range&) {
        if (!com.empty() || bool(com.signedBy())) std::abort();
    } catch (const std::invalid_argument& e) {
        if (std::strcmp(e.what(), "unknown certificate of membership type") != 0 &&
            std::strcmp(e.what(), "certificate qualifiers are not sorted") != 0)
            std::abort();
        if (!com.empty() || bool(com.signedBy())) std::abort();
    }
    return 0;
}
