#ifndef KV_NETCON_INBOUNDFRAMEFILTER_HPP
#define KV_NETCON_INBOUNDFRAMEFILTER_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Frames from a network that must never reach the port's stack: IPv4
// packets claiming to come from the port's own address, from 127/8 or from
// 0/8. The stack would answer them to itself, and its loopback path hands
// that answer to a thread of its own that the port never starts (the
// process aborts). No member can legitimately send from those addresses.
//
// frame is a whole Ethernet frame (header included); ownAddress is the
// interface's IPv4 address, first byte most significant, 0 when it has none.
bool frameMustNotReachStack(const uint8_t* frame, size_t length, uint32_t ownAddress) noexcept;

// The same for IPv6: a source of ::, ::1 or one of own6 (16 bytes each,
// one after another).
bool frameFromThisHost6(const uint8_t* frame, size_t length, const std::vector<uint8_t>& own6) noexcept;

// True for destinations the port must answer itself rather than give to the
// stack: its own address, 127/8 and 0.0.0.0 (which a kernel also takes as
// this host). Same byte order as above.
bool isThisHost(uint32_t address, uint32_t ownAddress) noexcept;

}  // namespace kv

#endif
