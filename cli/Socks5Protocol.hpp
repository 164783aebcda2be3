#ifndef KV_CLI_SOCKS5PROTOCOL_HPP
#define KV_CLI_SOCKS5PROTOCOL_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Reply codes of a SOCKS5 request (RFC 1928, section 6).
enum Socks5Reply : uint8_t {
    SOCKS5_SUCCEEDED = 0,
    SOCKS5_GENERAL_FAILURE = 1,
    SOCKS5_NOT_ALLOWED = 2,
    SOCKS5_NETWORK_UNREACHABLE = 3,
    SOCKS5_HOST_UNREACHABLE = 4,
    SOCKS5_CONNECTION_REFUSED = 5,
    SOCKS5_TTL_EXPIRED = 6,
    SOCKS5_COMMAND_NOT_SUPPORTED = 7,
    SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 8,
};

// A destination as a SOCKS5 client names it.
struct Socks5Address {
    enum Type { IPV4, IPV6, NAME };
    Type type = IPV4;
    uint32_t ipv4 = 0;    // host order, when IPV4
    uint8_t ipv6[16]{};   // network order, when IPV6
    std::string name;     // when NAME
    uint16_t port = 0;
    bool isName() const { return type == NAME; }
};

// User names with their passwords (RFC 1929), one "name:password" per line.
class Socks5Credentials {
public:
    // Parses the file's text; false with `error` naming the bad line. Empty
    // lines and lines beginning with "#" are skipped; names and passwords
    // are 1 to 255 bytes, as the protocol carries them.
    bool parse(const std::string& text, std::string& error);
    // Compares in time independent of where the password differs.
    bool accepts(const std::string& name, const std::string& password) const;
    bool empty() const { return users_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> users_;
};

// The server side of one client's SOCKS5 negotiation, fed the bytes the
// client sent in whatever pieces they arrived. Without credentials it takes
// "no authentication" only; with them, user name and password only.
class Socks5Handshake {
public:
    enum class Step {
        NEED_MORE,  // send output(), wait for more bytes
        REQUEST,    // a CONNECT or UDP ASSOCIATE for target(): send output(), then act and reply()
        FAILED,     // send output() (possibly nothing), then close; reason() says why
    };
    using Target = Socks5Address;

    explicit Socks5Handshake(const Socks5Credentials* credentials) : credentials_(credentials) {}

    // Adds bytes and parses as far as they go. Each message is bounded (at
    // most 513 bytes), so what waits for the rest of one stays small. After
    // REQUEST, bytes that followed the request (a client that did not wait
    // for the reply) are in rest(); after FAILED, further bytes are ignored.
    Step feed(const uint8_t* data, size_t size);

    // Replies owed to the client; taken (emptied) by the caller.
    std::string takeOutput();
    const Target& target() const { return target_; }
    // After REQUEST: a UDP ASSOCIATE (target() is where the client says it
    // will send from, often all zeros) rather than a CONNECT.
    bool udpAssociate() const { return udpAssociate_; }
    const std::string& rest() const { return in_; }
    const std::string& reason() const { return reason_; }

    // The reply to a request: version, code, and the bound address and port
    // (IPv4, host order).
    static std::string reply(Socks5Reply code, uint32_t boundIpv4, uint16_t boundPort);

private:
    enum class Phase { GREETING, AUTH, REQUEST, DONE };
    Step fail(const std::string& why, const std::string& answer);
    Step greeting();
    Step authentication();
    Step request();

    const Socks5Credentials* credentials_;
    Phase phase_ = Phase::GREETING;
    std::string in_;
    std::string out_;
    std::string reason_;
    Target target_;
    bool udpAssociate_ = false;
};

// Reads an address as the protocol carries it (type, address, port) from
// the start of data: its length, 0 when cut short, -1 for an unknown type
// or an empty name.
int readSocks5Address(const uint8_t* data, size_t size, Socks5Address& out);
// The bytes of an IPv4 or IPv6 address (not a name) as the protocol carries them.
std::string socks5AddressBytes(const Socks5Address& address);

// The header before each datagram relayed for UDP ASSOCIATE (RFC 1928,
// section 7): reserved, fragment number, address.
struct Socks5UdpHeader {
    enum class Parse { OK, FRAGMENT, MALFORMED };
    // `payloadAt` gets the header's length when OK. A fragment (FRAG not
    // 0) is reported as such: this relay does not reassemble.
    static Parse parse(const uint8_t* data, size_t size, Socks5Address& to, size_t& payloadAt);
    // The header for a datagram that came from `from` (IPv4 or IPv6).
    static std::string make(const Socks5Address& from);
};

}  // namespace kv

#endif
