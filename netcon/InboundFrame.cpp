/*
 * Allocates each inbound frame as one malloc block, the struct followed by its bytes, and lends it
 * to lwIP as a custom buffer. A frame goes from make to handToStack, which links it into the list;
 * when lwIP drops its last reference, the callback finds the list through the frame's owner,
 * unlinks the frame and frees it. Frames still linked when the list is destroyed are freed there.
 */
#include "netcon/InboundFrame.hpp"

#include <cstdlib>
#include <new>

namespace kv {

static_assert(offsetof(InboundFrame, buffer) == 0, "the stack's buffer is the frame");

InboundFrame* InboundFrame::make(size_t length) {
    void* memory = std::malloc(sizeof(InboundFrame) + length);
    if (!memory) return nullptr;
    InboundFrame* f = new (memory) InboundFrame();
    f->length = length;
    return f;
}

void InboundFrame::destroy(InboundFrame* f) {
    if (!f) return;
    f->~InboundFrame();
    std::free(f);
}

InboundFrames::~InboundFrames() {
    while (first_) {
        InboundFrame* f = first_;
        first_ = f->next;
        InboundFrame::destroy(f);
    }
}

struct pbuf* InboundFrames::handToStack(const LwipStack& stack, InboundFrame* f) {
    f->buffer.custom_free_function = &InboundFrames::freedByStack;
    // The stack's kind for bytes it does not own: it never writes headers
    // in front of them, and never trims the allocation.
    struct pbuf* p = stack.pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(f->length), PBUF_REF, &f->buffer,
                                               f->bytes(), static_cast<u16_t>(f->length));
    if (!p) {
        InboundFrame::destroy(f);
        return nullptr;
    }
    // Linked only once the stack has accepted the buffer, so a refused frame is destroyed above
    // without ever touching the list or the count.
    f->owner = this;
    f->prev = nullptr;
    f->next = first_;
    if (first_) first_->prev = f;
    first_ = f;
    ++count_;
    return p;
}

void InboundFrames::freedByStack(struct pbuf* p) {
    // Works because buffer is the frame's first member and lwIP's pbuf_custom itself starts with
    // its pbuf.
    InboundFrame* f = reinterpret_cast<InboundFrame*>(p);
    f->owner->release(f);
}

void InboundFrames::release(InboundFrame* f) {
    if (f->prev) f->prev->next = f->next;
    else first_ = f->next;
    if (f->next) f->next->prev = f->prev;
    --count_;
    InboundFrame::destroy(f);
}

}  // namespace kv
