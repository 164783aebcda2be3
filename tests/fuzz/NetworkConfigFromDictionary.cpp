// Dictionary text as a controller might send it, parsed into a network
// configuration. Only the documented refusals may escape, and an accepted
// configuration must keep its limits and equal a second parse of itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Dictionary.hpp"
#include "wire/NetworkConfig.hpp"

namespace {

bool isDocumented(const char* m) {
    static const char* const messages[] = {
        "configuration contains zero network ID",
        "network short name too long (max: 255 characters)",
        "too many KV-assigned routes",
        "too many KV-assigned IP addresses",
    };
    for (const char* d : messages)
        if (std::strcmp(m, d) == 0) return true;
    return false;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "NetworkConfig::fromDictionary: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;  // the most a configuration reply carries
    const kv::Dictionary d(reinterpret_cast<const char*>(data), unsigned(size));
    kv::RefPtr<kv::NetworkConfig> c;
    try {
        c = kv::NetworkConfig::fromDictionary(d);
    } catch (const std::invalid_argument& e) {
        if (!isDocumented(e.what())) fail(e.what());
        return 0;
    }
    if (c->networkId() == 0) fail("accepted network id 0");
    if (c->multicastRecipientLimit() == 0) fail("recipient limit 0");
    if (c->shortName().size() > 255) fail("name too long");
    if (c->routes().size() > 16 || c->assignedAddresses().size() > 16) fail("address list too long");
    if (c->allowsEtherType(0)) fail("EtherType 0 allowed");
    for (const auto& b : c->designatedBridges())
        if (b.isReserved()) fail("reserved bridge");
    for (const auto& r : c->relays())
        if (r.first.isReserved()) fail("reserved relay");
    if (!(*c == *kv::NetworkConfig::fromDictionary(d))) fail("two parses differ");
    return 0;
}
