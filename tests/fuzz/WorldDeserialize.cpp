// Decodes a World from arbitrary bytes. Only the documented failures may
// escape (std::out_of_range for truncation, std::invalid_argument with the
// World's, identity's and socket address's messages); a decoded World stays
// within the limits, re-encodes to a form that decodes to an equal World,
// and checking its signature never fails in any other way.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/World.hpp"

namespace {
bool expectedMessage(const char* m) {
    static const char* const known[] = {"invalid World serialized version", "too many roots in World",
                                        "too many stable endpoints in World/Root", "unsupported identity type",
                                        "invalid private key", "invalid serialized InetAddress"};
    for (const char* k : known)
        if (std::strcmp(k, m) == 0) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kv::WORLD_MAX_SERIALIZED_LENGTH) return 0;
    auto b = std::make_unique<kv::WorldBuffer>(data, unsigned(size));
    kv::World w;
    unsigned used = 0;
    try {
        used = w.deserialize(*b, 0);
    } catch (const std::out_of_range&) {
        if (w != kv::World()) std::abort();  // a failed decode changes nothing
        return 0;
    } catch (const std::invalid_argument& e) {
        if (!expectedMessage(e.what()) || w != kv::World()) std::abort();
        return 0;
    }
    if (used < 178 || used > size || w.roots().size() > kv::WORLD_MAX_ROOTS) std::abort();
    for (const kv::Root& r : w.roots())
        if (r.stableEndpoints.size() > kv::WORLD_MAX_STABLE_ENDPOINTS || r.identity.hasPrivateKey()) std::abort();

    auto again = std::make_unique<kv::WorldBuffer>();
    w.serialize(*again, false);
    if (again->size() > used) std::abort();  // never longer than what was read
    kv::World back;
    if (back.deserialize(*again, 0) != again->size() || back != w) std::abort();
    (void)w.verifySignature(w.updateSigningKey());
    return 0;
}
