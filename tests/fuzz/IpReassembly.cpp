// Joins the fragments a member could send, as the port does before its
// stack. Input: frames, each led by a 2-byte big-endian length, offered
// 100 ms apart. Whatever comes, the joiner holds at most its bound of
// packets, and every packet it calls whole carries a length field that
// counts exactly its bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netcon/IpReassembly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::IpReassembly joiner;
    std::vector<uint8_t> packet;
    uint64_t now = 0;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t length = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) break;
        // An exact-size copy, so that a read past the frame is seen.
        const std::vector<uint8_t> frame(data + at, data + at + length);
        at += length;
        now += 100;
        const kv::IpReassembly::Outcome outcome = joiner.offer(frame.data(), frame.size(), now, packet);
        if (joiner.packetsHeld() > kv::IpReassembly::MAX_PACKETS) std::abort();
        if (outcome != kv::IpReassembly::Outcome::WHOLE) continue;
        if (packet.size() < 20) std::abort();
        const bool v6 = (packet[0] >> 4) == 6;
        const size_t counted = v6 ? ((size_t(packet[4]) << 8) | packet[5]) + 40 : (size_t(packet[2]) << 8) | packet[3];
        if (counted != packet.size()) std::abort();
    }
    return 0;
}
