#ifndef KV_NETCON_IP4REASSEMBLY_HPP
#define KV_NETCON_IP4REASSEMBLY_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Puts fragmented IPv4 packets back together ahead of the port's stack,
// which keeps at most ten fragments at a time and so loses every datagram
// over about 13.8 kB. Bounded: a few packets at once, each at most the
// largest IPv4 packet, each given up after a few seconds; overlapping or
// oversized fragments drop their packet. Not thread-safe (port's thread).
class Ip4Reassembly {
public:
    static constexpr size_t MAX_PACKETS = 16;
    static constexpr uint64_t MAX_AGE_MS = 5000;

    enum class Outcome { NOT_A_FRAGMENT, HELD, WHOLE, DROPPED };

    // frame is a whole Ethernet frame. WHOLE: packet holds the joined IPv4
    // packet (no Ethernet header), its fragments all arrived.
    Outcome offer(const uint8_t* frame, size_t length, uint64_t nowMs, std::vector<uint8_t>& packet);
    size_t packetsHeld() const { return pending_.size(); }

private:
    struct Pending {
        uint32_t source, dest;
        uint16_t id;
        uint8_t protocol;
        uint64_t startedMs;
        std::vector<uint8_t> header;     // the first fragment's, once it came
        std::vector<uint8_t> payload;    // grows to the furthest byte seen
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [start, end) received
        uint32_t total = 0;              // payload length, once the last fragment came
    };
    std::vector<Pending> pending_;
};

}  // namespace kv

#endif
