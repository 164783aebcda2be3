#ifndef KV_NETCON_STREAMWINDOW_HPP
#define KV_NETCON_STREAMWINDOW_HPP

#include <cstdint>

struct tcp_pcb;

namespace kv {

struct LwipStack;

// The installed stack is built with 64 KiB windows (receive and send
// buffer), so one connection moves at most 64 KiB per round trip, however
// fast the path. It also announces a window scale of one, so up to twice
// that can be offered once both ends agreed on scaling. These two widen a
// connection's windows to that and keep them there; every other
// connection keeps the built-in ones. Port's thread, stack lock held.

// The largest window the stack's scale lets it announce (the stack's own
// 64 KiB, doubled).
constexpr uint32_t NETCON_STREAM_WINDOW_MAX = 131070;

// The most a connection may hold unread for its application: the window
// offered to the peer. Also what the port may queue in the stack to send.
uint32_t streamWindowOf(const struct tcp_pcb* pcb);

// Once the connection is established (accepted or connected): its receive
// window and send buffer grow to streamWindowOf(pcb).
void widenStreamWindows(const LwipStack& stack, struct tcp_pcb* pcb);

// The application took n bytes: the window reopens by as much (never past
// streamWindowOf), and the peer hears of it once the change is worth a
// segment. The stack's own call for this caps the window at its built-in
// size.
void reopenReceiveWindow(const LwipStack& stack, struct tcp_pcb* pcb, uint32_t n);

// Before the connection is closed: the stack resets a connection closed
// with bytes its application never took, and judges that by the window
// being short of its built-in size. A widened window the application has
// taken everything from is set back to that size, so such a close sends
// FIN after the data still queued, not a reset that loses it.
void settleReceiveWindowForClose(struct tcp_pcb* pcb);

}  // namespace kv

#endif
