/*
 * Holds an IPv4 or IPv6 address with its port in socket address storage, and converts, classifies,
 * compares and hashes it. The family stored in ss_ decides which sockaddr type the bytes are read
 * as, so accessors test it before casting. Both set() forms clear the storage before filling it,
 * and the text parsers end in set(). IP bytes and ports are stored in network order; port() and
 * setPort() convert to and from host order.
 */
#include "core/InetAddress.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace kv {

namespace {

const uint8_t LOOPBACK_V4[4] = {127, 0, 0, 1};
const uint8_t LOOPBACK_V6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Takes the address in network order; the first matching rule wins, so the order of the tests
// matters.
AddressScope scopeOfV4(const uint8_t* b) noexcept {
    const unsigned a = b[0];
    // 255 has to be caught here, since the later test for a high nibble of 240 would match it as
    // well.
    if (a == 0 || a == 255) return IP_SCOPE_NONE;
    // The mask keeps the top four bits of the second byte: 172.31.x.x gives 31 & 0xf0 = 16 and is
    // private, 172.32.x.x gives 32 and is not.
    if (a == 10 || (a == 172 && (b[1] & 0xf0) == 16) || (a == 192 && b[1] == 168)) return IP_SCOPE_PRIVATE;
    if (a == 127) return IP_SCOPE_LOOPBACK;
    if (a == 169 && b[1] == 254) return IP_SCOPE_LINK_LOCAL;
    // Covers second bytes 64 to 127: 100.127.x.x gives 127 & 0xc0 = 64, while 100.128.x.x gives
    // 128 and ends up global.
    if (a == 100 && (b[1] & 0xc0) == 64) return IP_SCOPE_SHARED;
    switch (a) {
        // Allocated to organisations that route them privately; seen on
        // LANs often enough that they are not trusted as global.
        case 6: case 11: case 21: case 22: case 25: case 26: case 28:
        case 29: case 30: case 44: case 51: case 55: case 56:
            return IP_SCOPE_QUASI_PRIVATE;
        default:
            break;
    }
    if ((a & 0xf0) == 224) return IP_SCOPE_MULTICAST;
    if ((a & 0xf0) == 240) return IP_SCOPE_QUASI_PRIVATE;
    return IP_SCOPE_GLOBAL;
}

AddressScope scopeOfV6(const uint8_t* b) noexcept {
    static const uint8_t zero[16] = {};
    static const uint8_t fe80one[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, zero, 16) == 0) return IP_SCOPE_NONE;
    if (b[0] == 0xff) return IP_SCOPE_MULTICAST;
    // fe80::1 counts as loopback and must be tested before the link-local rule, which would also
    // match it.
    if (std::memcmp(b, LOOPBACK_V6, 16) == 0 || std::memcmp(b, fe80one, 16) == 0) return IP_SCOPE_LOOPBACK;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return IP_SCOPE_LINK_LOCAL;
    // Ignores the lowest bit of the first byte, so both fc and fd addresses match.
    if ((b[0] & 0xfe) == 0xfc) return IP_SCOPE_PRIVATE;
    return IP_SCOPE_GLOBAL;
}

// Leading decimal digits as strtoul reads them, saturating: anything above
// 65535 (or no digits at all) is out of range and gives 0.
unsigned parsePort(const char* p, const char* end) noexcept {
    unsigned long v = 0;
    bool any = false;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        any = true;
        v = v * 10 + unsigned(*p - '0');
        // Leaving at once keeps v from overflowing: it never exceeds 655359 before this test.
        // "70000" passes 7000, reaches 70000 and gives 0.
        if (v > 65535) return 0;
    }
    return any ? unsigned(v) : 0;
}

}  // namespace

// The byte arrays are constant-initialised, so they are filled before these objects are built.
const InetAddress InetAddress::LO4(LOOPBACK_V4, 4, 0);
const InetAddress InetAddress::LO6(LOOPBACK_V6, 16, 0);

// A length other than 4 or 16 leaves the address cleared. Only the low 16 bits of port are kept,
// so 65536 becomes 0. ipBytes must not point into this object, because clear() runs before it is
// read.
void InetAddress::set(const void* ipBytes, unsigned length, unsigned port) noexcept {
    clear();
    if (length == 4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss_);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(uint16_t(port));
        std::memcpy(&sin->sin_addr, ipBytes, 4);
    } else if (length == 16) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss_);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(uint16_t(port));
        std::memcpy(&sin6->sin6_addr, ipBytes, 16);
    }
}

void InetAddress::set(const struct sockaddr* sa) noexcept {
    clear();
    if (!sa) return;
    // Copies just the size of the given family's structure, since the caller's buffer may be no
    // larger than that. Other families leave the address cleared.
    if (sa->sa_family == AF_INET)
        std::memcpy(&ss_, sa, sizeof(sockaddr_in));
    else if (sa->sa_family == AF_INET6)
        std::memcpy(&ss_, sa, sizeof(sockaddr_in6));
}

InetAddress InetAddress::fromIpString(const std::string& text, unsigned port) {
    InetAddress r;
    // inet_pton stops at a NUL; text hiding bytes after one is not an address.
    if (text.find('\0') != std::string::npos) return r;
    // IPv6 text has at least one colon and dotted IPv4 text has none, so this picks the parser. If
    // inet_pton refuses the text, r is returned as constructed and the port is dropped.
    if (text.find(':') != std::string::npos) {
        uint8_t b[16];
        if (inet_pton(AF_INET6, text.c_str(), b) == 1) r.set(b, 16, port);
    } else {
        uint8_t b[4];
        if (inet_pton(AF_INET, text.c_str(), b) == 1) r.set(b, 4, port);
    }
    return r;
}

InetAddress InetAddress::fromString(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return fromIpString(text, 0);
    const unsigned port = parsePort(text.data() + slash + 1, text.data() + text.size());
    return fromIpString(text.substr(0, slash), port);
}

std::string InetAddress::toIpString() const {
    char buf[64];
    const uint8_t* b = ipBytes();
    if (isV4()) {
        std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (isV6()) {
        // Writes all eight groups without shortening, so ::1 ends in 0000:0001. That is 39
        // characters, well within buf, and inet_pton reads it back.
        std::snprintf(buf, sizeof(buf),
                      "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x",
                      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                      b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    } else {
        return std::string();
    }
    return std::string(buf);
}

// Gives the "ip/port" form that fromString reads. An IPv6 flow label and scope id are not written,
// so they do not survive the round trip.
std::string InetAddress::toString() const {
    if (isNil()) return std::string();
    return toIpString() + "/" + std::to_string(port());
}

AddressScope InetAddress::addressScope() const noexcept {
    if (isV4()) return scopeOfV4(ipBytes());
    if (isV6()) return scopeOfV6(ipBytes());
    return IP_SCOPE_NONE;
}

unsigned InetAddress::port() const noexcept {
    if (isV4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
    if (isV6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
    return 0;
}

void InetAddress::setPort(unsigned port) noexcept {
    if (isV4())
        reinterpret_cast<sockaddr_in*>(&ss_)->sin_port = htons(uint16_t(port));
    else if (isV6())
        reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_port = htons(uint16_t(port));
}

// The pointer leads into ss_, so it lives no longer than this object and sees later changes to it.
// Callers must handle null for other families.
const uint8_t* InetAddress::ipBytes() const noexcept {
    if (isV4()) return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr);
    if (isV6()) return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr);
    return nullptr;
}

bool InetAddress::ipsEqual(const InetAddress& other) const noexcept {
    const unsigned n = ipLength();
    // Ports are ignored. The test of n comes first to keep null pointers out of memcmp, and it
    // means that two addresses without an IP are not equal here.
    return n != 0 && family() == other.family() && std::memcmp(ipBytes(), other.ipBytes(), n) == 0;
}

socklen_t InetAddress::sockaddrLength() const noexcept {
    if (isV4()) return sizeof(sockaddr_in);
    if (isV6()) return sizeof(sockaddr_in6);
    return 0;
}

unsigned long InetAddress::hashCode() const noexcept {
    // Only fields that equality compares may feed the hash.
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 0x100000001b3ULL; };
    const unsigned n = ipLength();
    // Without an IP the whole storage is hashed, matching operator==, which then compares the
    // whole storage.
    const uint8_t* b = n ? ipBytes() : reinterpret_cast<const uint8_t*>(&ss_);
    const unsigned len = n ? n : unsigned(sizeof(ss_));
    for (unsigned i = 0; i < len; ++i) mix(b[i]);
    // IPv6 flow label and scope id are left out: addresses differing only there share a hash, and
    // operator== tells them apart.
    const unsigned p = port();
    mix(uint8_t(p >> 8));
    mix(uint8_t(p));
    mix(uint8_t(family()));
    // Folds the upper half into the lower, because a table that selects buckets by mask, as
    // HashTable does, looks at the low bits.
    return (unsigned long)(h ^ (h >> 32));
}

// Compares field by field for IPv4 and IPv6, so padding such as sin_zero, which set() copies from
// a caller's sockaddr, cannot make equal addresses differ.
bool InetAddress::operator==(const InetAddress& other) const noexcept {
    if (family() != other.family()) return false;
    if (isV4()) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss_);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&other.ss_);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (isV6()) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.ss_);
        return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
               std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_scope_id == b->sin6_scope_id;
    }
    return std::memcmp(&ss_, &other.ss_, sizeof(ss_)) == 0;
}

bool InetAddress::operator<(const InetAddress& other) const noexcept {
    if (family() != other.family()) return family() < other.family();
    if (isV4() || isV6()) {
        if (port() != other.port()) return port() < other.port();
        if (isV6()) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
            const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.ss_);
            const uint32_t fa = ntohl(a->sin6_flowinfo), fb = ntohl(b->sin6_flowinfo);
            if (fa != fb) return fa < fb;
            const int c = std::memcmp(&a->sin6_addr, &b->sin6_addr, 16);
            if (c != 0) return c < 0;
            return a->sin6_scope_id < b->sin6_scope_id;
        }
        return std::memcmp(ipBytes(), other.ipBytes(), 4) < 0;
    }
    return std::memcmp(&ss_, &other.ss_, sizeof(ss_)) < 0;
}

}  // namespace kv
