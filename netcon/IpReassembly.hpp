#ifndef KV_NETCON_IPREASSEMBLY_HPP
#define KV_NETCON_IPREASSEMBLY_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv {

// Puts fragmented IPv4 and IPv6 packets back together ahead of the port's
// stack, which keeps at most ten fragments at a time and so loses every
// datagram over about 13.8 kB. Bounded: a few packets at once, each at
// most the largest IP packet, each given up after a few seconds;
// overlapping or oversized fragments drop their packet. IPv6 fragments
// are joined when the fragment header follows the fixed header (the stack
// takes the others itself). Not thread-safe (port's thread).
class IpReassembly {
public:
    static constexpr size_t MAX_PACKETS = 16;
    static constexpr uint64_t MAX_AGE_MS = 5000;

    enum class Outcome { NOT_A_FRAGMENT, HELD, WHOLE, DROPPED };

    // frame is a whole Ethernet frame. WHOLE: packet holds the joined IP
    // packet (no Ethernet header), its fragments all arrived.
    Outcome offer(const uint8_t* frame, size_t length, uint64_t nowMs, std::vector<uint8_t>& packet);
    size_t packetsHeld() const { return pending_.size(); }

private:
    struct Pending {
        bool v6;
        std::array<uint8_t, 37> key;     // addresses, identification, protocol
        uint64_t startedMs;
        std::vector<uint8_t> header;     // the first fragment's, as the joined packet's
        std::vector<uint8_t> payload;    // grows to the furthest byte seen
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [start, end) received
        uint32_t total = 0;              // payload length, once the last fragment came
    };
    struct Piece {
        bool v6;
        std::array<uint8_t, 37> key;
        uint32_t offset, size;
        bool more;
        const uint8_t* bytes;
        std::vector<uint8_t> header;  // what the joined packet starts with, from this fragment
    };
    // The fragment in frame, false for any other frame.
    static bool parse(const uint8_t* frame, size_t length, Piece& piece);
    Outcome add(const Piece& piece, uint64_t nowMs, std::vector<uint8_t>& packet);

    std::vector<Pending> pending_;
};

}  // namespace kv

#endif
