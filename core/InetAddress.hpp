#ifndef KV_CORE_INETADDRESS_HPP
#define KV_CORE_INETADDRESS_HPP

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/Buffer.hpp"

namespace kv {

// Reach of an address; the numeric values are part of the control API's
// output, so they are fixed.
enum AddressScope {
    IP_SCOPE_NONE = 0,
    IP_SCOPE_MULTICAST = 1,
    IP_SCOPE_LOOPBACK = 2,
    IP_SCOPE_QUASI_PRIVATE = 3,
    IP_SCOPE_GLOBAL = 4,
    IP_SCOPE_LINK_LOCAL = 5,
    IP_SCOPE_SHARED = 6,
    IP_SCOPE_PRIVATE = 7
};

// An IPv4 or IPv6 socket address, or nil (storage all zero). In addresses
// assigned to a network the port field carries the prefix length instead.
// A plain value: copyable, no locking. The storage may also hold another
// family when built from a whole sockaddr_storage; such an address counts as
// nil for every IP operation and compares by its raw bytes.
class InetAddress {
public:
    // Defined in InetAddress.cpp: do not read them from another file's static
    // initialisers.
    static const InetAddress LO4;  // 127.0.0.1, port 0
    static const InetAddress LO6;  // ::1, port 0

    InetAddress() noexcept { std::memset(&ss_, 0, sizeof(ss_)); }
    // length 4: IPv4, 16: IPv6, anything else: nil. Port masked to 16 bits.
    InetAddress(const void* ipBytes, unsigned length, unsigned port) noexcept { set(ipBytes, length, port); }
    // Copies an AF_INET or AF_INET6 address; any other family (or null) is nil.
    explicit InetAddress(const struct sockaddr* sa) noexcept { set(sa); }
    explicit InetAddress(const struct sockaddr_storage& ss) noexcept { std::memcpy(&ss_, &ss, sizeof(ss_)); }

    void set(const void* ipBytes, unsigned length, unsigned port) noexcept;
    void set(const struct sockaddr* sa) noexcept;
    void clear() noexcept { std::memset(&ss_, 0, sizeof(ss_)); }

    // Text containing ':' is IPv6, else IPv4; unparsable text gives nil.
    static InetAddress fromIpString(const std::string& text, unsigned port);
    // "address/number" or "address"; the number is the port only in 1..65535.
    static InetAddress fromString(const std::string& text);

    // "a.b.c.d/port" or eight groups of four hex digits then "/port"; nil: "".
    std::string toString() const;
    // The same without "/port".
    std::string toIpString() const;

    AddressScope addressScope() const noexcept;

    unsigned port() const noexcept;
    // Ignored for nil. Masked to 16 bits.
    void setPort(unsigned port) noexcept;
    // The port field read as a netmask length (assigned addresses).
    unsigned prefixLength() const noexcept { return port(); }
    unsigned netmaskBits() const noexcept { return port(); }

    int family() const noexcept { return ss_.ss_family; }
    bool isV4() const noexcept { return ss_.ss_family == AF_INET; }
    bool isV6() const noexcept { return ss_.ss_family == AF_INET6; }
    bool isNil() const noexcept { return !isV4() && !isV6(); }
    explicit operator bool() const noexcept { return !isNil(); }

    // Raw address bytes (network order) and their count: 4, 16, or 0 and null.
    const uint8_t* ipBytes() const noexcept;
    unsigned ipLength() const noexcept { return isV4() ? 4 : (isV6() ? 16 : 0); }
    // Same family and address bytes; port, flow and scope ignored.
    bool ipsEqual(const InetAddress& other) const noexcept;

    const struct sockaddr* asSockaddr() const noexcept { return reinterpret_cast<const struct sockaddr*>(&ss_); }
    struct sockaddr* asSockaddr() noexcept { return reinterpret_cast<struct sockaddr*>(&ss_); }
    const struct sockaddr_storage& asSockaddrStorage() const noexcept { return ss_; }
    // sizeof(sockaddr_in) or sizeof(sockaddr_in6); 0 for nil.
    socklen_t sockaddrLength() const noexcept;

    // Equal addresses have equal codes.
    unsigned long hashCode() const noexcept;

    bool operator==(const InetAddress& other) const noexcept;
    bool operator!=(const InetAddress& other) const noexcept { return !(*this == other); }
    // Family, port, (IPv6) flow information, address bytes, (IPv6) scope id.
    bool operator<(const InetAddress& other) const noexcept;
    bool operator>(const InetAddress& other) const noexcept { return other < *this; }
    bool operator<=(const InetAddress& other) const noexcept { return !(other < *this); }
    bool operator>=(const InetAddress& other) const noexcept { return !(*this < other); }

    // Type byte 0 (nil or non-IP), 4 (+4 bytes +port) or 6 (+16 bytes +port).
    // Appends all or nothing: throws std::out_of_range if it does not fit.
    template <unsigned C>
    void serialize(Buffer<C>& b) const {
        const unsigned n = ipLength();
        if (n == 0) {
            b.append(uint8_t(0));
            return;
        }
        uint8_t* p = b.appendField(n + 3);
        p[0] = uint8_t(n == 4 ? 4 : 6);
        std::memcpy(p + 1, ipBytes(), n);
        const unsigned pt = port();
        p[n + 1] = uint8_t(pt >> 8);
        p[n + 2] = uint8_t(pt);
    }

    // Reads the entry at pos and returns its length in bytes. Types 1 and 2
    // (7 bytes) and 3 (3 + a 16-bit length) are skipped and leave nil. Throws
    // std::invalid_argument("invalid serialized InetAddress") for any other
    // unknown type, and std::out_of_range if the entry runs past the data;
    // on a throw *this is unchanged.
    template <unsigned C>
    unsigned deserialize(const Buffer<C>& b, unsigned pos) {
        InetAddress r;
        unsigned len;
        switch (b[pos]) {
            case 0:
                len = 1;
                break;
            case 1:
            case 2:
                len = 7;
                b.field(pos, len);
                break;
            case 3:
                len = 3 + unsigned(b.template at<uint16_t>(pos + 1));
                b.field(pos, len);
                break;
            case 4:
                len = 7;
                r.set(b.field(pos + 1, 4), 4, b.template at<uint16_t>(pos + 5));
                break;
            case 6:
                len = 19;
                r.set(b.field(pos + 1, 16), 16, b.template at<uint16_t>(pos + 17));
                break;
            default:
                throw std::invalid_argument("invalid serialized InetAddress");
        }
        *this = r;
        return len;
    }

private:
    struct sockaddr_storage ss_;
};

}  // namespace kv

namespace std {
template <>
struct hash<kv::InetAddress> {
    size_t operator()(const kv::InetAddress& a) const noexcept { return size_t(a.hashCode()); }
};
}  // namespace std

#endif
