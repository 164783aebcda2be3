/*
 * Makes sure the process runs with a larger static TLS reserve by setting a glibc tunable and
 * executing its own binary again. It must run at startup, since a successful execv discards all
 * state built so far.
 */
#include "netcon/StaticTlsReserve.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "netcon/NetconTrace.hpp"

namespace kv {

namespace {

constexpr const char* STATIC_TLS_TUNABLE = "glibc.rtld.optional_static_tls";
constexpr const char* STATIC_TLS_SETTING = "glibc.rtld.optional_static_tls=16384";

}  // namespace

void reserveStaticTlsForPorts(char** argv) {
    const char* current = std::getenv("GLIBC_TUNABLES");
    // Present already (set by us or by whoever started us): never loop.
    if (current && std::strstr(current, STATIC_TLS_TUNABLE)) return;
    // Tunables are separated by colons, so settings already present are kept and this one is added
    // at the end.
    const std::string value = current && *current ? std::string(current) + ":" + STATIC_TLS_SETTING
                                                  : std::string(STATIC_TLS_SETTING);
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // execv returns only on failure, so from here on the failure is reported and the variable put
    // back for later child processes.
    netconTrace(1, "cannot re-execute with %s; fewer ports can load\n", STATIC_TLS_SETTING);
    if (current) ::setenv("GLIBC_TUNABLES", current, 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace kv
