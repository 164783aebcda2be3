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
        REQUEST,    // a CONNECT for target(): send output(), then connect and reply()
        FAILED,     // send output() (possibly nothing), then close; reason() says why
    };
    struct Target {
        bool isName = false;
        uint32_t ipv4 = 0;  // host order, when !isName
        std::string name;   // when isName
        uint16_t port = 0;
    };

    explicit Socks5Handshake(const Socks5Credentials* credentials) : credentials_(credentials) {}

    // Adds bytes and parses as far as they go. Each message is bounded (at
    // most 513 bytes), so what waits for the rest of one stays small. After
    // REQUEST, bytes that followed the request (a client that did not wait
    // for the reply) are in rest(); after FAILED, further bytes are ignored.
    Step feed(const uint8_t* data, size_t size);

    // Replies owed to the client; taken (emptied) by the caller.
    std::string takeOutput();
    const Target& target() const { return target_; }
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
};

}  // namespace kv

#endif
