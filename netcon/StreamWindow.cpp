#include "netcon/StreamWindow.hpp"

#include "netcon/LwipStack.hpp"
// After LwipStack.hpp, which settles whose TCP_MSS is in force.
#include "lwip/priv/tcp_priv.h"

#if !LWIP_WND_SCALE
#error "the stack is expected to be built with window scaling"
#endif

namespace kv {

static_assert(NETCON_STREAM_WINDOW_MAX == uint32_t(0xFFFF) << TCP_RCV_SCALE, "the stack's window scale");

uint32_t streamWindowOf(const struct tcp_pcb* pcb) {
    return (pcb->flags & TF_WND_SCALE) ? NETCON_STREAM_WINDOW_MAX : 0xFFFF;
}

void widenStreamWindows(const LwipStack& stack, struct tcp_pcb* pcb) {
    const uint32_t window = streamWindowOf(pcb);
    if (window <= TCP_WND_MAX(pcb)) return;
    // The send buffer counts down as the port queues bytes and up as the
    // peer acknowledges them, so adding to it keeps the count right.
    if (TCP_SND_BUF < window) pcb->snd_buf += window - TCP_SND_BUF;
    // Slow start need not end at the built-in buffer size either.
    if (pcb->ssthresh < window) pcb->ssthresh = window;
    reopenReceiveWindow(stack, pcb, window - TCP_WND_MAX(pcb));
}

void reopenReceiveWindow(const LwipStack& stack, struct tcp_pcb* pcb, uint32_t n) {
    const uint32_t most = streamWindowOf(pcb);
    const uint32_t wnd = pcb->rcv_wnd + n;
    pcb->rcv_wnd = (wnd > most || wnd < pcb->rcv_wnd) ? most : wnd;
    if (stack.tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
        tcp_ack_now(pcb);
        stack.tcp_output(pcb);
    }
}

void settleReceiveWindowForClose(struct tcp_pcb* pcb) {
    // At or past the widened size: everything received was taken (a FIN
    // adds one to the window as it is taken).
    if (pcb->rcv_wnd > TCP_WND_MAX(pcb) && pcb->rcv_wnd >= streamWindowOf(pcb)) pcb->rcv_wnd = TCP_WND_MAX(pcb);
}

}  // namespace kv
