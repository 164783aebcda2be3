/*
 * Supplies engine tests with fixed identities and signed Worlds, and brings the shared in-memory
 * host into this namespace under short names. A node is picked by its index, and makeWorld uses
 * that index for both the root's key and its port, so one small number stands for a node
 * throughout a test. The identities are parsed once per process, on the first request, and later
 * requests return references into the same pool.
 */
#ifndef KV_TESTS_ENGINE_PEERTESTHOST_HPP
#define KV_TESTS_ENGINE_PEERTESTHOST_HPP

// A real NodeEngine over an in-memory host, with throwaway identities.

#include <cstdint>
#include <vector>

#include "engine/Peer.hpp"  // for the tests' own use
#include "tests/support/InMemoryHost.hpp"

namespace kv {
namespace peertest {

constexpr uint64_t T0 = testsupport::TEST_T0_MS;

// Throwaway identities made for these tests only (generating them costs
// seconds of memory-hard hashing per process).
inline const Identity& identity(unsigned i) {
    // The position in this table is the index passed to identity(), from 0 to 9. Reordering or
    // removing a row would hand existing tests other nodes, so a new row belongs at the end.
    static const char* const texts[] = {
        "f796b79401:0:ae9f118fcf4d0499b268ca474e4e5fff95ac2ed438f62519d17f8aa2c35e5b4ff7568e4abb300be8aaab414159ce730f58b5a098a4d9ae3a3a91759fe40a18ed:d57995f34169d4bcf393fc502fd54230e61910aa911285106802e39a5f3374c8a7b6d5776f92d5f9731c2e2a641eea3265a83dc4e87017e0c97de11cf42c758f",
        "2afa5056e3:0:cefb59b31760bbca1bfbc038419c04f13731ff79cb37c388e9bbbf8790bef37fb50199bd03c07b53f792bce76d7aa6ef59ddf1009868c20c3232fbfd1a557e1f:ff8866b9410c5f6c751f009f5709367605314f0d4edba3252c5b29bd8760d2cc0b6014cf3c25fb4c38903ba7a94a6ae522d8aa5739d1d0bc70327cb8f3dc031b",
        "2af804bdf9:0:8e0ca6ef4cd677fbc539a3aa30891769d0b2dccb27fccb6bbb480c6a90f95362e35a2b748301ef0782a941c8aeaae611784e72ed4d061e6e8d482dbda90553ff:0c3d91fc569c35a4a0e09d7f43e6f6fd152151cabdf4012c91a4c218f2a148036f179e2b3ed90c2a1db871e58cd980a593d7ec29f5b83589adfb0a4f94a51d04",
        "89aa21ce9b:0:01f21b5ef4ca6cae41f473187584145d42010becfc4dd6d48e8930139bf90e0f0b9991203728015bc1f1764a934bc2103165f0b2c5856c978abf6262199fce26:d517f3171345cf39d80029760faef76c60bcc2e2784076b7af4dff394737275f76a176878735c5861c282868bd747a081ad7ce85a4790fef6e5c8d804c109c65",
        "8b0ab96534:0:7cee5324b7142aee6f6b64d180811732797b8090dba2da55171eecac02fed37abda9e4088a33faa3a49f85ec006a592c6a10a12ba77dcad9ab424fa5f5a65d17:1d63ad1063a8f98328c0e5a72ac85ef905ebd1ef976509c24bb0faa6c48eb3eb7cb97e581eb41bdeb58519e19a6a64cb5a21d16f2450a7bdb4b718d0ad7fcc0c",
        "60edd19a40:0:eb40d845176946f49710cf94fd64834a8d94e1825587823df730fd20c0177f3cab182dfedc4757d8408f69ce1660fceec470c949c033b1c34f8b68b51f40bfc2:5ebf009b2ec3827ba6270fa214d850b81e10d650bc02eb59a48ac36b9b75f11a590bf95171af894f4aa3c7e196a4092f9192fc48bb86bcbf8835bb54a4122fe8",
        "bf3964d044:0:97632a1fb812da0515033bd5eb04066cddcfa9f092aa157b8a41fed0a7643557c4050647f883f1ebf628985255e8afed31f6e3c64fba7c2a3cd05eeef92762f9:c73952f008050e074aba4638dc440463d1ed95df0278930c339380cbbad84f375e43baf51e27857dd38f2d2940af8531b642ed523a184fee30c92dfcc07186e6",
        "e1eb441a77:0:e7e7d5cab2b08615fa78cdeaa0153311610b02813065a9f58ef56d2c82b2a16472c5ce3c2cdfb90572798a55d93f9380e22adcab49dac0bc4bc78cb46ca389cb:5e763ba540a5ca2dec6d8efe86c9f1dff1bd0857f65c34419ed4155836f6eafd0b209de9956a44e53081d8669690ba90d20e7fdf117032c0045e81f88226282b",
        "efd07017c7:0:788362c0fda3f8f3d8ac9c0d6c2775d735f1d5634dcd97b6a3a65f69f7716a5f9042190b39e9c4ff7499fcd9f6c29d2adcd619f3f0682763a6a768dfcbc2539e:ceb0102bf575dcfe804ab3351b3fbf1595ba268f8cff2affbfc181efc1e4f3db914501a39c1ffce7755abd8d72f32c3e5543ba148f12a79fdcd61b34d3b18314",
        "f856f3091e:0:e093c7e5a07e06a24a9c49bd790da3a17116b9d0cc616e0deed8de8b7eae512af9b4388cb3908fa7fae545814ea868d5a57a09c7ed385ea2bbaf4eacf3dc5289:6c4942da7e277c7d9754c29a663943d1625b59ad26f75126b1e0a0a1103e75eeec25d3ef01cdd15392b08a0a297291a6c90bccc036525ec535daa50fba62494b",
    };
    // Built on the first call and not changed afterwards, so the references handed out stay valid
    // until static destruction. The language runs this initialiser once even if several threads
    // make the first call together.
    static const std::vector<Identity> pool = [] {
        std::vector<Identity> ids;
        for (const char* t : texts) ids.emplace_back(t);
        return ids;
    }();
    // at() checks the bounds, so an index of 10 or more throws std::out_of_range instead of
    // reading past the pool.
    return pool.at(i);
}
using testsupport::ip;
using testsupport::publicOf;
using testsupport::worldBytes;

using Datagram = testsupport::Datagram;
using TestHost = testsupport::InMemoryHost;

// A signed World: roots from the identity pool with one loopback endpoint
// each, signed by `signer`, whose key also becomes the update key.
inline World makeWorld(uint64_t id, uint64_t timestamp, const std::vector<unsigned>& rootIds, const Identity& signer,
                       const Identity* nextKey = nullptr) {
    std::vector<Root> roots;
    for (unsigned i : rootIds) {
        Root r;
        r.identity = publicOf(identity(i));
        r.stableEndpoints.push_back(ip("127.0.0.1", 30000 + i));
        roots.push_back(r);
    }
    // With a null nextKey the signer's own public key goes in as the update key. Another identity
    // there changes that key alone; the signature is still made by signer.
    return World::make(id, timestamp, (nextKey ? *nextKey : signer).publicKey(), roots, signer);
}

}  // namespace peertest
}  // namespace kv

#endif
