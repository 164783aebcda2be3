// Fragmented IP packets from the network, joined before the stack (which
// holds too few fragments for the largest datagrams) and handed to its IP
// input whole: a joined packet may exceed what one Ethernet frame in
// the stack's buffers can carry. Port's thread, stack lock held.
#include <algorithm>
#include <cstring>

#include "core/Utils.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/PortInterface.hpp"
#include "netcon/NetconTrace.hpp"

namespace kv {

bool PortInterface::joinFragment(const uint8_t* frame, size_t length) {
    const IpReassembly::Outcome outcome = reassembly_.offer(frame, length, now(), joinedPacket_);
    if (outcome == IpReassembly::Outcome::NOT_A_FRAGMENT) return false;
    if (outcome != IpReassembly::Outcome::WHOLE) return true;
    struct pbuf* p = stack_->pbuf_alloc(PBUF_RAW, static_cast<u16_t>(joinedPacket_.size()), PBUF_RAM);
    if (!p) return true;  // as a frame dropped for want of memory
    size_t at = 0;
    for (struct pbuf* q = p; q && at < joinedPacket_.size(); q = q->next) {
        const size_t n = std::min<size_t>(q->len, joinedPacket_.size() - at);
        std::memcpy(q->payload, joinedPacket_.data() + at, n);
        at += n;
    }
    // Either input takes the buffer, whatever becomes of it.
    if ((joinedPacket_[0] >> 4) == 6) moreCalls().ip6_input(p, netif_.get());
    else moreCalls().ip4_input(p, netif_.get());
    return true;
}

}  // namespace kv
