#ifndef KV_NETCON_RPCFRAMER_HPP
#define KV_NETCON_RPCFRAMER_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// The exact size of a request with this command (from its header), 0 for a
// command the port does not know.
unsigned rpcRequestSize(int8_t command) noexcept;

// Cuts one RPC connection's byte stream into whole requests. A read ends
// wherever the kernel or the reader's buffer does, so the start of a request
// cut off there is kept (fewer bytes than the largest request) until the
// rest arrives. An unknown command cannot be framed: it and the bytes read
// with it are dropped, and framing starts again at the next read.
class RpcFramer {
public:
    enum class Outcome { DONE, UNKNOWN_COMMAND, STOPPED };

    // Calls one(request, size) for every whole request, in order; one
    // returns false to stop (its connection went), and the rest is dropped.
    template <typename One>
    Outcome feed(const uint8_t* data, size_t length, One&& one) {
        if (partial_.empty()) return frame(data, length, one);
        std::vector<uint8_t> joined;
        joined.swap(partial_);
        joined.insert(joined.end(), data, data + length);
        return frame(joined.data(), joined.size(), one);
    }
    size_t pendingBytes() const { return partial_.size(); }

private:
    template <typename One>
    Outcome frame(const uint8_t* data, size_t length, One& one) {
        size_t at = 0;
        while (at < length) {
            const size_t size = requestAt(data + at, length - at);
            if (size == SIZE_UNKNOWN) return Outcome::UNKNOWN_COMMAND;
            if (size == 0) {
                partial_.assign(data + at, data + length);
                return Outcome::DONE;
            }
            if (!one(data + at, size)) return Outcome::STOPPED;
            at += size;
        }
        return Outcome::DONE;
    }
    static constexpr size_t SIZE_UNKNOWN = ~size_t(0);
    // The size of the whole request at p, 0 when it is not all there yet.
    static size_t requestAt(const uint8_t* p, size_t left) noexcept;

    std::vector<uint8_t> partial_;
};

}  // namespace kv

#endif
