/*
 * Parses and checks the address texts of the control interface and hands out free IPv4 addresses
 * from pools. Faulty input ends in bad(), which throws a ControllerError with status 400, so a
 * parser that returns has accepted its text. Pools are inclusive ranges of host-order integers:
 * parse builds them, checkDisjoint compares them and lowestFree searches them. Parsed addresses
 * carry their netmask bits in the port field of InetAddress.
 */
#include "controller/AddressPool.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "controller/ControllerTypes.hpp"
#include "core/Address.hpp"

namespace kv {

namespace {

[[noreturn]] void bad(const std::string& message) { throw ControllerError(400, message); }

// 1 to maxDigits decimal digits and nothing else.
bool allDigits(const std::string& s, size_t maxDigits = 3) {
    // The digit limit keeps the strtoul calls that follow far from overflow; three digits are
    // enough for 128 netmask bits.
    return !s.empty() && s.size() <= maxDigits &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when every bit after the first `bits` is zero.
bool hostBitsZero(const InetAddress& a, unsigned bits) {
    // Bits count from the most significant one. With bits = 20 the first one tested is i = 20,
    // which is mask 0x08 of byte 2.
    const uint8_t* b = a.ipBytes();
    const unsigned total = a.ipLength() * 8;
    for (unsigned i = bits; i < total; ++i)
        if (b[i / 8] & (0x80 >> (i % 8))) return false;
    return true;
}

// Takes one address out of a longer text; whole is that text, quoted in the error so the user sees
// the value as entered.
InetAddress parseV4(const std::string& text, const std::string& whole) {
    const InetAddress a = InetAddress::fromIpString(text, 0);
    if (!a.isV4()) bad("not an IPv4 address: " + whole);
    return a;
}

}  // namespace

namespace AddressText {

InetAddress parseWithBits(const std::string& text, const char* what) {
    const size_t slash = text.find('/');
    // Only the first slash is looked for, so a second one lands in the digits part and is refused
    // there.
    if (slash == std::string::npos || !allDigits(text.substr(slash + 1)))
        bad(std::string(what) + " needs the form address/bits: " + text);
    const unsigned bits = unsigned(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    InetAddress a = InetAddress::fromIpString(text.substr(0, slash), 0);
    if (a.isNil()) bad(std::string(what) + " is not an IP address: " + text);
    if (bits < 1 || bits > a.ipLength() * 8) bad(std::string(what) + " has netmask bits out of range: " + text);
    // The port field doubles as the netmask, and netmaskBits() reads it back in parseAssigned and
    // parseRoute.
    a.setPort(bits);
    return a;
}

const char* specialRange(const InetAddress& a) {
    const uint8_t* b = a.ipBytes();
    if (a.isV4()) {
        if (b[0] == 0) return "in 0.0.0.0/8 (this network)";
        if (b[0] == 127) return "a loopback address";
        if ((b[0] & 0xf0) == 0xe0) return "a multicast address";
        if (v4ToInt(a) == 0xffffffffu) return "the broadcast address";
        return nullptr;
    }
    static const uint8_t zero[15] = {0};
    // The first 15 bytes being zero leaves :: and ::1, told apart by the last byte.
    if (std::memcmp(b, zero, 15) == 0 && b[15] <= 1) return b[15] ? "a loopback address" : "the unspecified address";
    if (b[0] == 0xff) return "a multicast address";
    return nullptr;
}

namespace {

// The length of the UTF-8 sequence at i (its code point in cp), 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t utf8Sequence(const std::string& text, size_t i, unsigned& cp) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned n;
    if (c < 0x80) n = 0, cp = c;
    else if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n >= text.size()) return 0;
    for (unsigned k = 1; k <= n; ++k) {
        const unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n + 1;
}

// Covers 0x80 to 0x9f as well, which are control characters that arrive as two-byte sequences.
bool isControl(unsigned cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

}  // namespace

const char* textFault(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned cp;
        const size_t n = utf8Sequence(text, i, cp);
        if (n == 0) return "is not valid UTF-8";
        if (isControl(cp)) return "contains a control character";
        i += n;
    }
    return nullptr;
}

std::string printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned cp;
        const size_t n = utf8Sequence(text, i, cp);
        if (n == 0 || isControl(cp)) {
            out += '?';
            // An invalid byte is skipped alone, so decoding picks up again at the next one. A
            // control character is skipped whole and gives a single '?'.
            i += n ? n : 1;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

InetAddress parseAssigned(const std::string& text) {
    const InetAddress a = parseWithBits(text, "assigned address");
    if (const char* why = specialRange(a)) bad(std::string("assigned address is ") + why + ": " + text);
    if (a.netmaskBits() < a.ipLength() * 8 && hostBitsZero(a, a.netmaskBits()))
        bad("assigned address is a network address: " + text);
    return a;
}

InetAddress parseRoute(const std::string& text) {
    const InetAddress a = parseWithBits(text, "route");
    if (a.netmaskBits() >= a.ipLength() * 8 || !hostBitsZero(a, a.netmaskBits()))
        bad("route must be a network address with its host bits zero: " + text);
    return a;
}

std::string parseRelay(const std::string& text) {
    const size_t semi = text.find(';');
    // Each address byte takes two hex digits. A missing semicolon gives npos, which fails the same
    // comparison.
    if (semi != Address::LENGTH * 2) bad("relay needs the form <10 hex digits>;[ip/port]: " + text);
    const std::string node = text.substr(0, semi);
    if (node.find_first_not_of("0123456789abcdef") != std::string::npos) bad("relay address is not hex: " + text);
    const Address a(std::strtoull(node.c_str(), nullptr, 16));
    if (!a || a.isReserved()) bad("relay address is reserved: " + text);
    const std::string physical = text.substr(semi + 1);
    if (physical.empty()) return text;
    const size_t slash = physical.find('/');
    // Five digits allow up to 99999, so the real port range still has to be checked below.
    if (slash == std::string::npos || !allDigits(physical.substr(slash + 1), 5))
        bad("relay physical address needs the form ip/port: " + text);
    const unsigned long port = std::strtoul(physical.c_str() + slash + 1, nullptr, 10);
    const InetAddress p = InetAddress::fromIpString(physical.substr(0, slash), unsigned(port));
    if (p.isNil() || port < 1 || port > 65535) bad("relay physical address is not ip/port: " + text);
    // Rebuilt from the parsed address, so the result has one spelling however the input wrote it.
    return node + ";" + p.toString();
}

uint32_t v4ToInt(const InetAddress& a) {
    const uint8_t* b = a.ipBytes();
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

InetAddress v4FromInt(uint32_t ip, unsigned bits) {
    const uint8_t b[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
    return InetAddress(b, 4, bits);
}

}  // namespace AddressText

AddressPool AddressPool::parse(const std::string& text) {
    // The bits follow the last slash; what stands before it is either one address or a range with
    // a dash.
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || !allDigits(text.substr(slash + 1)))
        bad("IP pool needs the form a.b.c.d/bits or first-last/bits: " + text);
    AddressPool p;
    p.bits = unsigned(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    if (p.bits < 1 || p.bits > 32) bad("IP pool has netmask bits out of range: " + text);
    const std::string body = text.substr(0, slash);
    const size_t dash = body.find('-');
    if (dash == std::string::npos) {
        const uint32_t ip = AddressText::v4ToInt(parseV4(body, text));
        // Shifting a 32-bit value by 32 is undefined, so /32 gets its mask directly. For /24 the
        // shift gives 0x000000ff, inverted to 0xffffff00.
        const uint32_t mask = p.bits == 32 ? 0xffffffffu : ~(0xffffffffu >> p.bits);
        if (ip & ~mask) bad("IP pool prefix has host bits set: " + text);
        p.first = ip;
        p.last = ip | ~mask;
        // A prefix with room for them keeps its network and broadcast
        // addresses out of the pool.
        if (p.bits <= 30) {
            ++p.first;
            --p.last;
        }
    } else {
        // Both ends of a written range belong to the pool as they stand, with nothing trimmed.
        p.first = AddressText::v4ToInt(parseV4(body.substr(0, dash), text));
        p.last = AddressText::v4ToInt(parseV4(body.substr(dash + 1), text));
        if (p.first > p.last) bad("IP pool range ends before it starts: " + text);
    }
    // Members cannot use these; a pool there hands out dead addresses.
    const struct {
        uint32_t first, last;
        const char* what;
    } special[] = {
        {0x00000000u, 0x00ffffffu, "0.0.0.0/8 (this network)"},
        {0x7f000000u, 0x7fffffffu, "loopback addresses (127.0.0.0/8)"},
        {0xe0000000u, 0xefffffffu, "multicast addresses (224.0.0.0/4)"},
        {0xffffffffu, 0xffffffffu, "the broadcast address"},
    };
    // Two inclusive ranges overlap exactly when each starts no later than the other ends, so a
    // pool that merely touches a range or spans it entirely is caught too.
    for (const auto& r : special)
        if (p.first <= r.last && r.first <= p.last) bad("IP pool reaches into " + std::string(r.what) + ": " + text);
    return p;
}

void AddressPool::checkDisjoint(std::vector<AddressPool> pools) {
    // Sorted by first address, any overlap shows up between some pair of neighbours, so one pass
    // is enough. The vector is a copy, so the caller's order stays.
    std::sort(pools.begin(), pools.end(), [](const AddressPool& a, const AddressPool& b) { return a.first < b.first; });
    for (size_t i = 1; i < pools.size(); ++i)
        if (pools[i].first <= pools[i - 1].last)
            bad("IP pools overlap: " + pools[i - 1].toString() + " and " + pools[i].toString());
}

std::string AddressPool::toString() const {
    const std::string a = AddressText::v4FromInt(first, 0).toIpString();
    const std::string b = AddressText::v4FromInt(last, 0).toIpString();
    return a + "-" + b + "/" + std::to_string(bits);
}

InetAddress AddressPool::lowestFree(const std::vector<AddressPool>& pools, const std::set<uint32_t>& taken) {
    std::vector<AddressPool> ordered(pools);
    // Sorting a copy makes the result the lowest address over all pools, whatever order they were
    // given in.
    std::sort(ordered.begin(), ordered.end(), [](const AddressPool& a, const AddressPool& b) { return a.first < b.first; });
    for (const AddressPool& p : ordered) {
        // Walk the taken addresses inside the pool; the first gap wins.
        uint64_t candidate = p.first;
        for (auto t = taken.lower_bound(p.first); t != taken.end() && *t <= p.last; ++t) {
            // The set is ascending, so each taken address either equals the candidate and pushes
            // it on, or lies beyond it and shows a gap. With pool 1 to 4 and 1, 2 and 4 taken, the
            // candidate moves to 3 and the walk stops at 4.
            if (*t == candidate) ++candidate;
            else if (*t > candidate) break;
        }
        // A candidate past last means the pool is full, and the search goes on to the next one.
        if (candidate <= p.last) return AddressText::v4FromInt(uint32_t(candidate), p.bits);
    }
    return InetAddress();
}

}  // namespace kv
