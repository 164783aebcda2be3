#ifndef KV_ENGINE_NETWORKOPCODES_HPP
#define KV_ENGINE_NETWORKOPCODES_HPP

#include "core/RefPtr.hpp"
#include "wire/Packet.hpp"

namespace kv {

struct EngineContext;
class InboundPacket;
class Peer;

// The longest configuration text that reaches a member. The OK reply
// (in-reply-to opcode 1, packet ID 8, network id 8, text length 2, then the
// text) is built whole before compression, and the member decompresses it
// into one packet again, so the text gets what the payload leaves; the
// compressed flag only shortens the datagram. A longer one is not sent.
constexpr unsigned CONFIG_REPLY_MAX_TEXT_LENGTH = PACKET_MAX_LENGTH - PACKET_IDX_PAYLOAD - 19;

// Handlers of the network opcodes, called by the decoder once the packet is
// unsealed and decompressed, with its authenticated sender. Each catches
// everything (a malformed packet is dropped) and returns true: none of them
// needs the packet decoded again later. Take no lock on entry; networks,
// peers and the directory take their own.
bool handleFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleExtFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleMembershipCert(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleConfigRequest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);
bool handleConfigRefresh(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer);

}  // namespace kv

#endif
