/*
 * Loads a private copy of lwIP and binds its functions to members, which the rest of the port
 * calls through. The constructor chooses between the file at the given path and the system
 * library, opens it in a new linker namespace and resolves each entry point, throwing if loading
 * or any lookup fails. The destructor unloads the copy, so no bound pointer may be called after
 * it. A separate function translates lwIP's error codes to errno values.
 */
#include "netcon/LwipStack.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "netcon/NetconTrace.hpp"

namespace kv {

namespace {

// Debian's runtime package installs the stack under this soname.
constexpr const char* LWIP_SYSTEM_SONAME = "liblwip.so.0";

// Shared by all stacks in the process, so the note about using the system library is traced at
// most once.
std::atomic<bool> systemCopyNoted{false};

// Code loaded into the service runs as the service: a copy in the home is
// taken only when nobody but the service's user (or root) could have put it
// there, the file and the directory holding it alike. The reason it is not
// taken, or null.
const char* untrustedBecause(const std::string& path) {
    struct stat file;
    // lstat does not follow a symbolic link, so a link at this path is refused below as not being
    // a regular file.
    if (::lstat(path.c_str(), &file) != 0) return nullptr;  // not there: not used anyway
    if (!S_ISREG(file.st_mode)) return "is not a regular file";
    // "/a/b.so" gives "/a", "/b.so" gives "/", and a bare "b.so" gives ".".
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat home;
    if (::stat(dir.c_str(), &home) != 0) return "has a directory that cannot be examined";
    const uid_t me = ::geteuid();
    if (file.st_uid != me && file.st_uid != 0) return "is owned by another user";
    if (file.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by other users";
    // The directory counts as much as the file: whoever may write to it can replace the file,
    // whatever the file's own mode.
    if (home.st_uid != me && home.st_uid != 0) return "is in a directory owned by another user";
    if (home.st_mode & (S_IWGRP | S_IWOTH)) return "is in a directory other users may write to";
    return nullptr;
}

}  // namespace

template <typename F>
void LwipStack::bind(F& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("user-space stack lacks ") + name);
    slot = reinterpret_cast<F>(symbol);
}

LwipStack::LwipStack(const std::string& libraryPath) {
    // A missing or unreadable file is no error; it just selects the system library.
    bool useHome = ::access(libraryPath.c_str(), R_OK) == 0;
    if (useHome) {
        if (const char* why = untrustedBecause(libraryPath)) {
            netconTrace(0, "not loading %s: it %s; using the system's %s\n", libraryPath.c_str(), why,
                        LWIP_SYSTEM_SONAME);
            useHome = false;
        }
    }
    const char* file = useHome ? libraryPath.c_str() : LWIP_SYSTEM_SONAME;
    // A new namespace gives each LwipStack its own copy of lwIP's global variables, so several
    // stacks can run in one process without sharing state. RTLD_NOW makes unresolved symbols fail
    // here instead of during a later call.
    handle = ::dlmopen(LM_ID_NEWLM, file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message once read, so it is fetched once for both the trace and the
        // exception.
        const char* text = ::dlerror();
        netconTrace(0, "dlerror(): %s\n", text ? text : "?");
        throw std::runtime_error(std::string("unable to load the user-space stack: ") + (text ? text : file));
    }
    {
        Dl_info info;
        // The soname does not tell which file the loader picked; an address inside the library
        // does.
        if (::dladdr(::dlsym(handle, "lwip_init"), &info) != 0 && info.dli_fname) loadedFrom = info.dli_fname;
    }
    if (!useHome && !systemCopyNoted.exchange(true))
        netconTrace(2, "no %s, using the system's %s\n", libraryPath.c_str(), LWIP_SYSTEM_SONAME);
    // A constructor that throws never has its destructor run, so the handle must be closed here if
    // a lookup fails.
    try {
        bind(lwip_init, "lwip_init");
        bind(tcp_write, "tcp_write");
        bind(tcp_sent, "tcp_sent");
        bind(tcp_new, "tcp_new");
        bind(tcp_connect, "tcp_connect");
        bind(tcp_recv, "tcp_recv");
        bind(tcp_recved, "tcp_recved");
        bind(tcp_update_rcv_ann_wnd, "tcp_update_rcv_ann_wnd");
        bind(tcp_err, "tcp_err");
        bind(tcp_poll, "tcp_poll");
        bind(tcp_arg, "tcp_arg");
        bind(tcp_close, "tcp_close");
        bind(tcp_abort, "tcp_abort");
        bind(tcp_shutdown, "tcp_shutdown");
        bind(tcp_output, "tcp_output");
        bind(tcp_accept, "tcp_accept");
        bind(tcp_listen_with_backlog, "tcp_listen_with_backlog");
        bind(tcp_bind, "tcp_bind");
        bind(etharp_tmr, "etharp_tmr");
        bind(tcp_tmr, "tcp_tmr");
        bind(tcp_fasttmr, "tcp_fasttmr");
        bind(sys_check_timeouts, "sys_check_timeouts");
        bind(sys_timeouts_sleeptime, "sys_timeouts_sleeptime");
        bind(pbuf_free, "pbuf_free");
        bind(pbuf_alloc, "pbuf_alloc");
        bind(pbuf_alloced_custom, "pbuf_alloced_custom");
        bind(pbuf_cat, "pbuf_cat");
        bind(pbuf_free_header, "pbuf_free_header");
        bind(ipaddr_ntoa, "ipaddr_ntoa");
        bind(etharp_output, "etharp_output");
        bind(ethernet_input, "ethernet_input");
        bind(netif_set_default, "netif_set_default");
        bind(netif_add, "netif_add");
        bind(netif_set_up, "netif_set_up");
        bind(netif_set_link_up, "netif_set_link_up");
    } catch (...) {
        ::dlclose(handle);
        handle = nullptr;
        throw;
    }
}

LwipStack::~LwipStack() {
    if (handle) ::dlclose(handle);
}

// Takes lwIP's codes, zero or negative, and returns positive errno values. The mapping cannot be
// reversed: ERR_CONN and ERR_CLSD both give ENOTCONN, ERR_VAL and ERR_ARG both EINVAL, and an
// unknown code becomes EIO.
int lwipErrorToErrno(int err) noexcept {
    switch (err) {
        case ERR_OK: return 0;
        case ERR_MEM: return ENOMEM;
        case ERR_BUF: return ENOBUFS;
        case ERR_TIMEOUT: return ETIMEDOUT;
        case ERR_RTE: return ENETUNREACH;
        case ERR_INPROGRESS: return EINPROGRESS;
        case ERR_VAL: return EINVAL;
        case ERR_WOULDBLOCK: return EWOULDBLOCK;
        case ERR_USE: return EADDRINUSE;
        case ERR_ALREADY: return EALREADY;
        case ERR_ISCONN: return EISCONN;
        case ERR_CONN: return ENOTCONN;
        case ERR_IF: return ENETDOWN;
        case ERR_ABRT: return ECONNABORTED;
        case ERR_RST: return ECONNRESET;
        case ERR_CLSD: return ENOTCONN;
        case ERR_ARG: return EINVAL;
        default: return EIO;
    }
}

}  // namespace kv
