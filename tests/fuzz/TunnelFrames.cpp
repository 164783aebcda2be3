// Reads a tunnel byte stream as the service does. The same bytes fed whole
// and fed in two pieces (cut where the first byte says) must give the same
// packets and the same verdict, and every packet read must frame and read
// back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/TcpTunnel.hpp"

namespace {

struct Got {
    kv::InetAddress from;
    std::string packet;
    bool operator!=(const Got& o) const { return !(from == o.from) || packet != o.packet; }
};

kv::TunnelRead readPieces(const std::string& bytes, size_t cut, std::vector<Got>& out) {
    std::string buffer;
    kv::TunnelRead r = kv::TunnelRead::MORE;
    auto collect = [&](const kv::InetAddress& a, const uint8_t* p, unsigned n) {
        out.push_back({a, std::string(reinterpret_cast<const char*>(p), n)});
        return true;
    };
    for (const std::string& piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
        buffer += piece;
        r = kv::readTunnelFrames(buffer, collect);
        if (r != kv::TunnelRead::MORE) break;
        if (buffer.size() > bytes.size()) std::abort();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<Got> whole, split;
    const kv::TunnelRead a = readPieces(bytes, size, whole);
    const kv::TunnelRead b = readPieces(bytes, size ? data[0] % size : 0, split);
    if (a != b || whole.size() != split.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] != split[i]) std::abort();
        std::string again;
        if (!kv::appendTunnelPacket(again, whole[i].from, whole[i].packet.data(), unsigned(whole[i].packet.size())))
            std::abort();
        std::vector<Got> back;
        if (kv::readTunnelFrames(again, [&](const kv::InetAddress& f, const uint8_t* p, unsigned n) {
                back.push_back({f, std::string(reinterpret_cast<const char*>(p), n)});
                return true;
            }) != kv::TunnelRead::MORE ||
            back.size() != 1 || back[0] != whole[i] || !again.empty())
            std::abort();
    }
    return 0;
}
