#ifndef KV_CORE_SHA512_HPP
#define KV_CORE_SHA512_HPP

#include <cstdint>

namespace kv {

// Standard SHA-512. Reentrant.
class SHA512 {
public:
    static constexpr unsigned DIGEST_LEN = 64;
    static void hash(void* digest, const void* data, unsigned length);
};

}  // namespace kv

#endif
