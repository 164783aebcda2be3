#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/Buffer.hpp"
#include "core/Identity.hpp"
#include "core/IdentityHash.hpp"
#include "core/Utils.hpp"

// The two rules of the address proof that a matching hash alone does not
// show: the digest must be acceptable, and the address it gives must not be
// reserved. Each case here passes every other part of the proof.
namespace kv {
namespace {

// An identity in its byte form (the form HELLO carries, which takes any
// address) with the given address and public key.
Identity fromBytes(const uint8_t address[5], const uint8_t publicKey[64]) {
    Buffer<256> b;
    b.append(address, 5);
    b.append(uint8_t(0));
    b.append(publicKey, 64);
    b.append(uint8_t(0));
    Identity id;
    id.deserialize(b, 0);
    return id;
}

TEST(IdentityAddressProofTest, AReservedAddressIsRefusedEvenWhenTheKeyHashesToIt) {
    // Found by search: this public key hashes to an acceptable digest whose
    // address is ff1d14b8f9, in the reserved 0xff block.
    const char* keyHex =
        "ef9dbba1a70565581cb732f0c4e84305a852144911bf67ea0f0c63e8375b4ea2"
        "e370e0d345881055ef943463090a4e4cf9cb816767f9c674bbe3a047062f25b8";
    uint8_t key[64];
    ASSERT_EQ(Utils::fromHex(keyHex, 128, key, sizeof(key)), 64u);
    std::vector<uint8_t> scratch(IDENTITY_HASH_MEMORY);
    uint8_t digest[64];
    identityHash(key, digest, scratch.data());
    ASSERT_TRUE(identityHashAcceptable(digest));
    const uint8_t address[5] = {0xff, 0x1d, 0x14, 0xb8, 0xf9};
    ASSERT_EQ(std::vector<uint8_t>(digest + IDENTITY_HASH_ADDRESS_AT, digest + 64),
              std::vector<uint8_t>(address, address + 5));
    EXPECT_FALSE(fromBytes(address, key).validateAddress());
}

TEST(IdentityAddressProofTest, AnAddressFromAnUnacceptableDigestIsRefused) {
    // Most keys give an unacceptable digest; their address is taken from it
    // as if it were acceptable.
    std::mt19937 rng(20261220);
    std::vector<uint8_t> scratch(IDENTITY_HASH_MEMORY);
    unsigned checked = 0;
    for (int attempt = 0; attempt < 32 && checked < 3; ++attempt) {
        uint8_t key[64], digest[64];
        for (uint8_t& b : key) b = uint8_t(rng());
        identityHash(key, digest, scratch.data());
        const uint8_t* address = digest + IDENTITY_HASH_ADDRESS_AT;
        if (identityHashAcceptable(digest) || address[0] == 0xff) continue;
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(fromBytes(address, key).validateAddress());
        ++checked;
    }
    EXPECT_EQ(checked, 3u);
}

}  // namespace
}  // namespace kv
