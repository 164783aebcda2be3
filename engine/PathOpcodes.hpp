#ifndef KV_ENGINE_PATHOPCODES_HPP
#define KV_ENGINE_PATHOPCODES_HPP

#include <cstdint>

#include "core/InetAddress.hpp"
#include "core/RefPtr.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;
class RandomSource;

constexpr unsigned PATH_TEST_REPORT_MAX_HOPS = 255;

// A decoded OP_PATH_TEST_REPORT, handed to NodeEngine::postPathTestReport
// and on to the report callbacks of the matching tests.
struct PathTestReport {
    uint64_t reporter;
    uint64_t upstream;
    uint64_t testId;
    uint64_t timestamp;
    uint64_t reportTime;
    uint64_t sourcePacketId;
    uint64_t flags;
    uint32_t hops;
    uint32_t errorCode;
    uint32_t vendor, protocolVersion, versionMajor, versionMinor, versionRev, platform, architecture;
    InetAddress localAddress;
    InetAddress remoteAddress;
    uint32_t nextHopCount;
    struct NextHop {
        uint64_t address;
        InetAddress physicalAddress;
    } nextHops[PATH_TEST_REPORT_MAX_HOPS];
};

// Handlers of the path-discovery and diagnostic opcodes; same contract as
// the session handlers (catch everything, return true).
bool handleIntroduce(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleEcho(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleDirectPaths(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
// False while the test's originator is unknown: the packet is kept and
// decoded again once its identity arrives.
bool handlePathTest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handlePathTestReport(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleWorkChallenge(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

// The type-1 proof of work: a 16-byte candidate whose score for the
// challenge has `difficulty` leading zero bits (at most 512). Expected
// 2^difficulty trials of 128 KiB of keystream each. The first candidate
// is drawn from random.
void computeProofOfWork(RandomSource& random, unsigned difficulty, const void* challenge, unsigned challengeLength,
                        uint8_t proof[16]);
bool verifyProofOfWork(unsigned difficulty, const void* challenge, unsigned challengeLength, const uint8_t proof[16]);

}  // namespace kv

#endif
