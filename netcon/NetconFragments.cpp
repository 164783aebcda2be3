// Fragmented IPv4 packets from the network, joined before the stack (which
// holds too few fragments for the largest datagrams) and handed to its
// IPv4 input whole: a joined packet may exceed what one Ethernet frame in
// the stack's buffers can carry. Port's thread, stack lock held.
#include <algorithm>
#include <cstring>

#include "core/Utils.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconTrace.hpp"

namespace kv {

bool NetconEthernetTap::joinFragment(const std::vector<uint8_t>& frame) {
    const Ip4Reassembly::Outcome outcome = reassembly_.offer(frame.data(), frame.size(), now(), joinedPacket_);
    if (outcome == Ip4Reassembly::Outcome::NOT_A_FRAGMENT) return false;
    if (outcome != Ip4Reassembly::Outcome::WHOLE) return true;
    struct pbuf* p = stack_->pbuf_alloc(PBUF_RAW, static_cast<u16_t>(joinedPacket_.size()), PBUF_RAM);
    if (!p) return true;  // as a frame dropped for want of memory
    size_t at = 0;
    for (struct pbuf* q = p; q && at < joinedPacket_.size(); q = q->next) {
        const size_t n = std::min<size_t>(q->len, joinedPacket_.size() - at);
        std::memcpy(q->payload, joinedPacket_.data() + at, n);
        at += n;
    }
    moreCalls().ip4_input(p, netif_.get());  // takes the buffer, whatever becomes of it
    return true;
}

}  // namespace kv
