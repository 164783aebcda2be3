#ifndef KV_HOST_TCPTUNNEL_HPP
#define KV_HOST_TCPTUNNEL_HPP

#include <cstdint>
#include <functional>
#include <string>

#include "core/InetAddress.hpp"

namespace kv {

// The TCP fallback tunnel's rules and framing, kept apart from the sockets
// so both the service and the relay program use them and tests drive them
// with any clock.
//
// Every frame: 0x17 0x03 0x03, a 16-bit big-endian payload length L, then L
// bytes. Payload L = 4 is the hello (the version 1.1.0); otherwise a type
// byte (4 or 6), the IP address, a 16-bit port and one protocol packet. A
// peer-visible format: none of these values may change.

constexpr unsigned FALLBACK_RELAY_PORT = 443;
constexpr unsigned TUNNEL_FRAME_HEADER = 5;
constexpr unsigned TUNNEL_MAX_PAYLOAD = 65535;

// Our bound: frames queued for the relay beyond this are dropped, so a
// stalled relay cannot make the service's memory grow.
constexpr size_t TUNNEL_MAX_PENDING_BYTES = 4u << 20;

// What sendWirePacket does about a global IPv4 send at time t.
enum class FallbackAction {
    NOTE_SEND,  // only remember the send time
    TUNNEL,     // frame the packet into the established tunnel
    OPEN,       // start opening a tunnel (resolve or connect)
};
// UDP counts as blocked after 60 s without a global receive, unless the
// clock jumped (lastWake) within the last 60 s; an attempt to open a tunnel
// needs 4,751 to 59,999 ms since the last global send, which spaces the
// attempts and skips the first send after a long silence.
FallbackAction fallbackAction(uint64_t t, uint64_t lastGlobalReceive, uint64_t lastWake, uint64_t lastGlobalSend,
                              bool tunnelExists);

// True when the clock moved 2,001 ms or more past the time a loop pass
// expected to wake at: the machine slept or the clock was set. UDP silence
// across such a jump says nothing about the network, so the caller restarts
// the minute of silence (lastWake) then.
bool isClockJump(uint64_t now, uint64_t expectedWake);

// Appends one frame. The hello, and an addressed packet (IPv4 or IPv6);
// the latter returns false, appending nothing, when the address is neither
// or the frame would be longer than the format allows.
void appendTunnelHello(std::string& out);
bool appendTunnelPacket(std::string& out, const InetAddress& address, const void* packet, unsigned len);
// appendTunnelPacket for a tunnel's write buffer, which takes no more once
// it holds TUNNEL_MAX_PENDING_BYTES: false, appending nothing, then too.
bool queueTunnelPacket(std::string& pending, const InetAddress& address, const void* packet, unsigned len);

// Takes frames off the front of a receive buffer. For each complete frame
// carrying a packet calls onPacket(address, data, len); onPacket returns
// false to stop (the caller then closes the connection). Frames of length 0
// or 4 (hello) and type 0 are skipped; an unknown type, or one too short
// for its address, is malformed, and with strictHeader so is a frame that
// does not begin 0x17 0x03 0x03 (the service ignores those bytes, as its
// relays expect; the relay program refuses streams that are not frames).
// An incomplete frame stays in the buffer.
enum class TunnelRead { MORE, STOPPED, MALFORMED };
using TunnelPacketHandler = std::function<bool(const InetAddress&, const uint8_t*, unsigned)>;
TunnelRead readTunnelFrames(std::string& buffer, const TunnelPacketHandler& onPacket, bool strictHeader = false);

// The relay setting: "host" or "host:port" ("[v6]:port" for an IPv6
// literal with a port). False for an empty text or a bad port.
bool parseRelaySetting(const std::string& text, std::string& host, unsigned& port);

}  // namespace kv

#endif
