#ifndef KV_NETCON_LWIPSTACK_HPP
#define KV_NETCON_LWIPSTACK_HPP

// Private to netcon/: pulls in the installed stack headers, whose record
// layouts and constants must match the library that is loaded.
// The C library's <netinet/tcp.h> has a TCP_MSS of its own; it is read first
// so that the stack's value is the one in force here.
#include <netinet/tcp.h>
#undef TCP_MSS
#include "lwip/err.h"
#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "netif/etharp.h"
#include "netif/ethernet.h"

#include <string>

#include "core/Mutex.hpp"

namespace kv {

// One private copy of the user-space stack, loaded into a link-map namespace
// of its own so that its globals (buffers, control blocks, interfaces,
// timers) belong to one port. Every call through the table is made with
// `lock` held, and by the port's own thread only: the stack's thread is
// never started, and the copy's private C library allocator must not be
// driven from several threads.
struct LwipStack {
    // Loads libraryPath when that file exists and neither it nor its
    // directory could have been put or changed by another user (a file
    // that fails this is named at level 0 and passed over), else the system
    // copy (by its soname, noted once at level 1). Throws std::runtime_error with the
    // loader's text when no copy can be loaded or an entry point is missing
    // (for example once the C library's static TLS for extra namespaces is
    // used up).
    explicit LwipStack(const std::string& libraryPath);
    ~LwipStack();
    LwipStack(const LwipStack&) = delete;
    LwipStack& operator=(const LwipStack&) = delete;

    void* handle = nullptr;
    std::string loadedFrom;  // the file the copy came from
    Mutex lock;  // serialises every call into this copy

    decltype(&::lwip_init) lwip_init = nullptr;
    decltype(&::tcp_write) tcp_write = nullptr;
    decltype(&::tcp_sent) tcp_sent = nullptr;
    decltype(&::tcp_new) tcp_new = nullptr;
    decltype(&::tcp_connect) tcp_connect = nullptr;
    decltype(&::tcp_recv) tcp_recv = nullptr;
    decltype(&::tcp_recved) tcp_recved = nullptr;
    u32_t (*tcp_update_rcv_ann_wnd)(struct tcp_pcb*) = nullptr;  // private headers only
    decltype(&::tcp_err) tcp_err = nullptr;
    decltype(&::tcp_poll) tcp_poll = nullptr;
    decltype(&::tcp_arg) tcp_arg = nullptr;
    decltype(&::tcp_close) tcp_close = nullptr;
    decltype(&::tcp_abort) tcp_abort = nullptr;
    decltype(&::tcp_shutdown) tcp_shutdown = nullptr;
    decltype(&::tcp_output) tcp_output = nullptr;
    decltype(&::tcp_accept) tcp_accept = nullptr;
    decltype(&::tcp_listen_with_backlog) tcp_listen_with_backlog = nullptr;
    decltype(&::tcp_bind) tcp_bind = nullptr;
    decltype(&::etharp_tmr) etharp_tmr = nullptr;
    void (*tcp_tmr)(void) = nullptr;      // declared only in the stack's private headers
    void (*tcp_fasttmr)(void) = nullptr;  // likewise
    // The stack's own timer list: every timer it was built with, each at
    // its interval (TCP 250 ms, ARP and reassembly 1 s, IGMP 100 ms, ...).
    decltype(&::sys_check_timeouts) sys_check_timeouts = nullptr;
    decltype(&::sys_timeouts_sleeptime) sys_timeouts_sleeptime = nullptr;
    decltype(&::pbuf_free) pbuf_free = nullptr;
    decltype(&::pbuf_alloc) pbuf_alloc = nullptr;
    decltype(&::pbuf_alloced_custom) pbuf_alloced_custom = nullptr;
    decltype(&::pbuf_cat) pbuf_cat = nullptr;
    decltype(&::pbuf_free_header) pbuf_free_header = nullptr;
    decltype(&::ipaddr_ntoa) ipaddr_ntoa = nullptr;
    decltype(&::etharp_output) etharp_output = nullptr;
    decltype(&::ethernet_input) ethernet_input = nullptr;
    decltype(&::netif_set_default) netif_set_default = nullptr;
    decltype(&::netif_add) netif_add = nullptr;
    decltype(&::netif_set_up) netif_set_up = nullptr;
    decltype(&::netif_set_link_up) netif_set_link_up = nullptr;

private:
    template <typename F>
    void bind(F& slot, const char* name);
};

// The errno an application should see for a stack error, by the error's
// name; 0 for ERR_OK, EIO for a value the stack does not define.
int lwipErrorToErrno(int err) noexcept;

}  // namespace kv

#endif
