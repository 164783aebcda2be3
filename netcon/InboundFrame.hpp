#ifndef KV_NETCON_INBOUNDFRAME_HPP
#define KV_NETCON_INBOUNDFRAME_HPP

#include <cstddef>
#include <cstdint>

#include "netcon/LwipStack.hpp"

namespace kv {

class InboundFrames;

// A frame from the network on its way into the stack: one allocation, made
// by the thread that puts the frame, holding its bytes. The stack takes it
// as a buffer of its own kind that points at those bytes, so the frame is
// copied once (from the engine), not again into a buffer of the stack, and
// it is freed when the stack lets go of it.
struct InboundFrame {
    struct pbuf_custom buffer;  // first: the stack's buffer is this frame
    InboundFrames* owner = nullptr;
    InboundFrame* prev = nullptr;  // in the owner's list while the stack holds the frame
    InboundFrame* next = nullptr;
    size_t length = 0;

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    // Null when memory is short. Any thread.
    static InboundFrame* make(size_t length);
    static void destroy(InboundFrame* f);
};

// The frames a port's stack holds (to reassemble, in order, for an
// application that has not read them yet). Port's thread, stack lock held;
// what is left when the port ends is freed with it, after the stack.
class InboundFrames {
public:
    InboundFrames() = default;
    ~InboundFrames();
    InboundFrames(const InboundFrames&) = delete;
    InboundFrames& operator=(const InboundFrames&) = delete;

    // The stack's buffer for f, which is then this list's to free. Null
    // (f freed) when the stack refuses it.
    struct pbuf* handToStack(const LwipStack& stack, InboundFrame* f);
    size_t held() const { return count_; }

private:
    static void freedByStack(struct pbuf* p);
    void release(InboundFrame* f);

    InboundFrame* first_ = nullptr;
    size_t count_ = 0;
};

}  // namespace kv

#endif
