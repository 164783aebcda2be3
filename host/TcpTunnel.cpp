#include "host/TcpTunnel.hpp"

#include <cstdlib>
#include <cstring>

namespace kv {

namespace {

constexpr uint64_t UDP_SILENCE_MS = 60000;
constexpr uint64_t OPEN_SPACING_MIN_MS = 4751;
constexpr uint64_t OPEN_SPACING_MAX_MS = 59999;
constexpr unsigned HELLO_PAYLOAD = 4;
const uint8_t RECORD_HEAD[3] = {0x17, 0x03, 0x03};

// The length must fit 16 bits, since higher bits would be lost; callers check it first. A payload
// of 300 is written as 0x01 0x2c.
void appendHeader(std::string& out, unsigned payloadLength) {
    out.append(reinterpret_cast<const char*>(RECORD_HEAD), sizeof(RECORD_HEAD));
    out.push_back(char(payloadLength >> 8));
    out.push_back(char(payloadLength & 0xff));
}

}  // namespace

FallbackAction fallbackAction(uint64_t t, uint64_t lastGlobalReceive, uint64_t lastWake, uint64_t lastGlobalSend,
                              bool tunnelExists) {
    // Both events must be more than 60,000 ms old: at t = 100000, a receive at 40000 still gives
    // NOTE_SEND, one at 39999 no longer does.
    if (t - lastGlobalReceive <= UDP_SILENCE_MS || t - lastWake <= UDP_SILENCE_MS) return FallbackAction::NOTE_SEND;
    if (tunnelExists) return FallbackAction::TUNNEL;
    const uint64_t sinceSend = t - lastGlobalSend;
    // A send 5,000 ms after the previous one opens a tunnel; one after 3,000 or 70,000 ms is only
    // noted.
    if (sinceSend >= OPEN_SPACING_MIN_MS && sinceSend <= OPEN_SPACING_MAX_MS) return FallbackAction::OPEN;
    return FallbackAction::NOTE_SEND;
}

bool isClockJump(uint64_t now, uint64_t expectedWake) {
    constexpr uint64_t CLOCK_JUMP_MS = 2001;
    // The first test keeps an early wake from wrapping the unsigned difference. Expected at 10000,
    // a wake at 12001 is a jump, one at 12000 is not.
    return now > expectedWake && now - expectedWake >= CLOCK_JUMP_MS;
}

void appendTunnelHello(std::string& out) {
    static const char VERSION[HELLO_PAYLOAD] = {1, 1, 0, 0};
    appendHeader(out, HELLO_PAYLOAD);
    out.append(VERSION, sizeof(VERSION));
}

bool appendTunnelPacket(std::string& out, const InetAddress& address, const void* packet, unsigned len) {
    const unsigned ipLength = address.ipLength();
    if (ipLength == 0) return false;
    // At least 1 + 4 + 2 = 7, so a packet's frame cannot have the hello's length of 4, which the
    // reader skips.
    const unsigned payload = 1 + ipLength + 2 + len;
    if (payload > TUNNEL_MAX_PAYLOAD) return false;
    appendHeader(out, payload);
    out.push_back(char(ipLength == 4 ? 4 : 6));
    out.append(reinterpret_cast<const char*>(address.ipBytes()), ipLength);
    const unsigned port = address.port();
    out.push_back(char(port >> 8));
    out.push_back(char(port & 0xff));
    out.append(static_cast<const char*>(packet), len);
    return true;
}

bool queueTunnelPacket(std::string& pending, const InetAddress& address, const void* packet, unsigned len) {
    if (pending.size() >= TUNNEL_MAX_PENDING_BYTES) return false;
    return appendTunnelPacket(pending, address, packet, len);
}

TunnelRead readTunnelFrames(std::string& buffer, const TunnelPacketHandler& onPacket, bool strictHeader) {
    size_t at = 0;
    TunnelRead result = TunnelRead::MORE;
    // Points into the buffer, so onPacket must not change it; the frames read are erased only
    // after the loop.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(buffer.data());
    while (buffer.size() - at > 4) {
        const uint8_t* f = b + at;
        // The first three bytes only make the stream look like TLS.
        if (strictHeader && std::memcmp(f, RECORD_HEAD, sizeof(RECORD_HEAD)) != 0) return TunnelRead::MALFORMED;
        const unsigned length = (unsigned(f[3]) << 8) | f[4];
        if (buffer.size() - at < size_t(length) + TUNNEL_FRAME_HEADER) break;
        const uint8_t* p = f + TUNNEL_FRAME_HEADER;
        // Moved on before the packet is handled, so the frame at which onPacket stops is consumed
        // too.
        at += TUNNEL_FRAME_HEADER + length;
        // The zero length comes first because p[0] may then lie past the end of the buffer.
        if (length == 0 || length == HELLO_PAYLOAD || p[0] == 0) continue;
        unsigned ipLength;
        if (p[0] == 4)
            ipLength = 4;
        else if (p[0] == 6)
            ipLength = 16;
        else
            return TunnelRead::MALFORMED;
        const unsigned head = 1 + ipLength + 2;
        if (length < head) return TunnelRead::MALFORMED;
        const unsigned port = (unsigned(p[1 + ipLength]) << 8) | p[2 + ipLength];
        const InetAddress from(p + 1, ipLength, port);
        if (!onPacket(from, p + head, length - head)) {
            result = TunnelRead::STOPPED;
            break;
        }
    }
    // Reached for MORE and STOPPED only. A malformed return leaves the buffer whole, with frames
    // already delivered still at its front, so it must not be read again.
    buffer.erase(0, at);
    return result;
}

bool parseRelaySetting(const std::string& text, std::string& host, unsigned& port) {
    port = FALLBACK_RELAY_PORT;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else {
        const size_t colon = text.find(':');
        // More than one colon: a bare IPv6 literal without a port.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            host = text;
        }
    }
    if (host.empty()) return false;
    // The second test catches "relay:", where a colon promises a port but none follows; it is
    // refused instead of getting the default port.
    if (!portText.empty() || (text.size() && text.back() == ':')) {
        char* end = nullptr;
        const unsigned long p = std::strtoul(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || p == 0 || p > 65535) return false;
        port = unsigned(p);
    }
    return true;
}

}  // namespace kv
