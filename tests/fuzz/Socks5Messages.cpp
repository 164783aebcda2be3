// What a SOCKS5 client or a UDP ASSOCIATE client may send the proxy: the
// negotiation, fed in pieces whose sizes the input chooses, with and
// without user names, and the same bytes as one relayed datagram. The
// negotiation must end the same however it was cut, replies must stay
// bounded, and a datagram's payload must start inside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/Socks5Protocol.hpp"

namespace {

struct Outcome {
    kv::Socks5Handshake::Step step;
    std::string output;
};

Outcome negotiate(const kv::Socks5Credentials* users, const uint8_t* data, size_t size, size_t piece) {
    kv::Socks5Handshake h(users);
    Outcome o{kv::Socks5Handshake::Step::NEED_MORE, ""};
    for (size_t at = 0; at < size && o.step == kv::Socks5Handshake::Step::NEED_MORE; at += piece) {
        o.step = h.feed(data + at, size - at < piece ? size - at : piece);
        o.output += h.takeOutput();
    }
    if (o.output.size() > 64) std::abort();  // at most a choice, a login answer and a reply
    if (o.step == kv::Socks5Handshake::Step::FAILED && h.reason().empty()) std::abort();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::Socks5Credentials users;
    static bool parsed = false;
    if (!parsed) {
        std::string error;
        parsed = users.parse("alice:s3cret\n", error);
    }
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 7;
    const kv::Socks5Credentials* const either[] = {nullptr, &users};
    for (const kv::Socks5Credentials* u : either) {
        const Outcome whole = negotiate(u, data + 1, size - 1, size);
        const Outcome cut = negotiate(u, data + 1, size - 1, piece);
        if (whole.step != cut.step || whole.output != cut.output) std::abort();
    }
    kv::Socks5Address to;
    size_t payloadAt = 0;
    if (kv::Socks5UdpHeader::parse(data, size, to, payloadAt) == kv::Socks5UdpHeader::Parse::OK) {
        if (payloadAt > size || payloadAt < 8) std::abort();  // the shortest: a one-byte name
        if (!to.isName() && kv::Socks5UdpHeader::make(to) != std::string(reinterpret_cast<const char*>(data), payloadAt)) {
            std::abort();
        }
    }
    return 0;
}
