/*
 * Names the calling thread and blocks its signals, carrying on if either call fails.
 */
#include "host/DataThread.hpp"

#include <pthread.h>
#include <signal.h>

namespace kv {

void enterDataThread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace kv
