#ifndef KV_NETCON_STATICTLSRESERVE_HPP
#define KV_NETCON_STATICTLSRESERVE_HPP

namespace kv {

// Every port loads a private copy of the stack (and of the C library) into
// a namespace of its own, and each copy takes static TLS that the loader
// reserves only at process start. With the default reserve about 11 copies
// load; with glibc.rtld.optional_static_tls=16384 the loader's own limit of
// 15 extra namespaces is reached. When the process was started without that
// tunable, this re-executes the program once (same arguments, same pid)
// with it added to GLIBC_TUNABLES. Returns only when no re-execution was
// needed or it failed (the service then runs with fewer ports).
void reserveStaticTlsForPorts(char** argv);

}  // namespace kv

#endif
