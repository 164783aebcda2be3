// Any text either parses or is refused; what parses must print and parse
// back to the same identity, never with a reserved address, and the
// throwing constructor must agree with fromString.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/Identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    kv::Identity id;
    const bool ok = id.fromString(text.c_str());
    bool constructed = true;
    try {
        kv::Identity other(text.c_str());
    } catch (const std::invalid_argument&) {
        constructed = false;
    }
    if (constructed != ok) std::abort();
    if (!ok) return 0;
    if (id.address().isReserved()) std::abort();
    const std::string printed = id.toString(true);
    kv::Identity again;
    if (!again.fromString(printed) || again != id || again.hasPrivateKey() != id.hasPrivateKey() ||
        again.toString(true) != printed) {
        std::fprintf(stderr, "identity text round trip changed it\n");
        std::abort();
    }
    return 0;
}
