#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/Launcher.hpp"
#include "cli/HomeGuard.hpp"
#include "core/Utils.hpp"
#include "host/BindError.hpp"
#include "host/Log.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

// The one current service, or null. Written only by the main thread; read by
// the stop handler on whatever thread the signal lands.
std::atomic<Service*> serviceSlot{nullptr};
// Stop handlers currently between reading the slot and leaving terminate();
// a service is destroyed only once this is 0 after the slot was cleared, so
// a handler on another thread never calls into a destroyed service.
std::atomic<int> stopHandlersActive{0};

static_assert(std::atomic<Service*>::is_always_lock_free, "the stop handler needs a lock-free slot");
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler needs a lock-free counter");

extern "C" void onStopSignal(int) {
    const int savedErrno = errno;
    stopHandlersActive.fetch_add(1);
    Service* service = serviceSlot.load();
    if (!service) _exit(0);
    service->terminate();
    stopHandlersActive.fetch_sub(1);
    errno = savedErrno;
}

// Neither ignored nor fatal: a hang-up must not kill the service.
extern "C" void onHangup(int) {}

void setHandler(int signo, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signo, &sa, nullptr);
}

void publish(Service* service) { serviceSlot.store(service); }

// The slot is cleared before the service is destroyed, so a stop signal from
// then on ends the process instead of reaching a dying object.
void retire(Service* service) {
    serviceSlot.store(nullptr);
    while (stopHandlersActive.load() != 0) sched_yield();
    delete service;
}

// After an address collision: keeps the old secret identity as
// "identity.secret.saved_after_collision" (mode 0600) and removes both
// identity files, so the next service generates a new identity. The old
// files are removed only once the copy is safely on disk.
void setIdentityAside(const char* argv0, const std::string& homePath, FILE* errors) {
    const std::string secretPath = homePath + "/identity.secret";
    std::string secret;
    if (!OsUtils::readFile(secretPath, secret) || secret.empty()) return;
    const bool saved = OsUtils::writeSecretFile(homePath + "/identity.secret.saved_after_collision", secret);
    Utils::wipe(&secret[0], secret.size());
    if (!saved) {
        std::fprintf(errors,
                     "%s: could not write identity.secret.saved_after_collision; keeping identity.secret\n",
                     argv0);
        std::fflush(errors);
        return;
    }
    ::unlink(secretPath.c_str());
    ::unlink((homePath + "/identity.public").c_str());
}

}  // namespace

void installLauncherSignalHandlers() {
    setHandler(SIGHUP, onHangup);
    setHandler(SIGPIPE, SIG_IGN);
    setHandler(SIGUSR1, SIG_IGN);
    setHandler(SIGUSR2, SIG_IGN);
    setHandler(SIGALRM, SIG_IGN);
    setHandler(SIGINT, onStopSignal);
    setHandler(SIGTERM, onStopSignal);
    setHandler(SIGQUIT, onStopSignal);
}

int runService(const char* argv0, const std::string& homePath, unsigned port, const ServiceFactory& factory,
               FILE* errors, const std::function<void()>& onServing) {
    const std::string pidPath = homePath + "/kelvorin-one.pid";
    // Held for the service's life: a second service on this home would
    // otherwise take over the port file and delete this one's pid file.
    PidFileLock pidLock(pidPath);
    if (pidLock.heldByOther()) {
        std::fprintf(errors, "%s: fatal error: another service is already running on %s (pid %s)\n", argv0,
                     homePath.c_str(), pidLock.otherPid().c_str());
        std::fprintf(errors, "%s: stop it first, or give this one its own home directory\n", argv0);
        std::fflush(errors);
        return 1;
    }
    if (!pidLock.write(long(::getpid())))
        Log::write(LOG_LEVEL_WARN, "cannot write %s (%s); going on without a pid file", pidPath.c_str(),
                   pidLock.problem().c_str());

    Service* service = nullptr;
    TerminationReason reason = RUNNING;
    std::string fatalText;
    std::string bindDetail;
    for (;;) {
        try {
            service = factory(homePath, port);
            if (!service) fatalText = "the service could not be created";
        } catch (const BindError& e) {
            fatalText = e.what();
            bindDetail = e.detail();
        } catch (const std::exception& e) {
            fatalText = e.what();
        } catch (...) {
            fatalText = "the service could not be created";
        }
        if (!service) {
            std::fprintf(errors, "%s: fatal error: %s\n", argv0, fatalText.c_str());
            if (!bindDetail.empty())
                std::fprintf(errors, "%s: %s; is another program using it? choose another port with -p<port>\n",
                             argv0, bindDetail.c_str());
            else
                explainHomeProblem(argv0, homePath, errors);
            std::fflush(errors);
            pidLock.release();
            return 1;
        }
        if (onServing) service->setReadyHook(onServing);
        publish(service);

        try {
            reason = service->run();
            if (reason == FATAL_ERROR) fatalText = service->fatalErrorMessage();
        } catch (const std::exception& e) {
            reason = FATAL_ERROR;
            fatalText = e.what();
        } catch (...) {
            reason = FATAL_ERROR;
            fatalText = "unexpected exception in main thread";
        }
        if (reason != ADDRESS_COLLISION) break;

        retire(service);
        service = nullptr;
        setIdentityAside(argv0, homePath, errors);
    }

    int status = 0;
    if (reason == FATAL_ERROR) {
        std::fprintf(errors, "%s: fatal error: %s\n", argv0, fatalText.c_str());
        explainHomeProblem(argv0, homePath, errors);
        std::fflush(errors);
        status = 1;
    }
    retire(service);
    pidLock.release();
    return status;
}

}  // namespace kv
