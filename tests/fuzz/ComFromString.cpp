// The lenient parser accepts any text. Its result has strictly ascending
// ids, agrees with itself, and prints to a text that parses back to the
// same certificate and prints identically.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CertificateOfMembership.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv::CertificateOfMembership com;
    com.fromString(text);
    const auto& qs = com.qualifiers();
    for (size_t k = 1; k < qs.size(); ++k)
        if (qs[k].id <= qs[k - 1].id) std::abort();
    if (!com.isCompatibleWith(com)) std::abort();
    const std::string printed = com.toString();
    kv::CertificateOfMembership again;
    again.fromString(printed);
    if (again != com || again.toString() != printed) {
        std::fprintf(stderr, "certificate text round trip changed it\n");
        std::abort();
    }
    return 0;
}
