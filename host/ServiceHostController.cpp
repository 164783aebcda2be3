#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <new>

#include "controller/ControllerLease.hpp"
#include "controller/NetworkController.hpp"
#include "controller/RefreshPacer.hpp"
#include "core/Utils.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "host/ControlApi.hpp"
#include "host/Log.hpp"
#include "host/ControllerRoutes.hpp"
#include "host/ServiceHost.hpp"

namespace kv {

namespace {

const char* const CONTROLLER_DATABASE = "/controller.db";
const char* const CONTROLLER_CONF = "/controller.conf";
const char POSTGRES_PREFIX[] = "postgresql:";
constexpr size_t POSTGRES_PREFIX_LENGTH = sizeof(POSTGRES_PREFIX) - 1;

bool isPostgres(const std::string& location) {
    return location.compare(0, POSTGRES_PREFIX_LENGTH, POSTGRES_PREFIX) == 0;
}

// Where the controller keeps its state: the SQLite file in the home, unless
// "controller.conf" there has a line "postgresql=<libpq connection string>".
// Other lines and "#" comments are ignored.
std::string controllerLocation(const std::string& home) {
    std::ifstream conf(home + CONTROLLER_CONF);
    std::string line;
    static const std::string KEY = "postgresql=";
    while (std::getline(conf, line)) {
        if (line.compare(0, KEY.size(), KEY) == 0) return POSTGRES_PREFIX + line.substr(KEY.size());
    }
    return home + CONTROLLER_DATABASE;
}

// What an empty database answers, without one.
class NoNetworksYet : public LocalController {
public:
    int answerConfigRequest(const InetAddress&, const Identity&, const Identity&, uint64_t, const Dictionary&,
                            Dictionary&) override {
        return LOCAL_CONTROLLER_NOT_FOUND;
    }
};

// The request's first path component is "controller".
bool namesController(const std::string& url) {
    static const std::string PREFIX = "/controller";
    if (url.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    return url.size() == PREFIX.size() || url[PREFIX.size()] == '/' || url[PREFIX.size()] == '?';
}

}  // namespace

void ServiceHost::openController() {
    const std::string location = controllerLocation(homePath_);
    struct stat st;
    if (!isPostgres(location) && ::stat(location.c_str(), &st) != 0 && errno == ENOENT) {
        controllerDeferred_ = true;
        noNetworksYet_.reset(new NoNetworksYet());
        engine_->setLocalController(noNetworksYet_.get());
        return;
    }
    openControllerAt(location);
}

void ServiceHost::openControllerFor(const std::string& url) {
    if (!controllerDeferred_ || !namesController(url)) return;
    controllerDeferred_ = false;
    openControllerAt(controllerLocation(homePath_));
}

void ServiceHost::openControllerAt(const std::string& location) {
    std::string unavailable;
    try {
        controller_.reset(new NetworkController(engine_->identity(), location, [] { return now(); }));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The node still runs; only its own networks are unavailable.
        unavailable = e.what();
        Log::write(LOG_LEVEL_WARN, "network controller disabled: %s", e.what());
    }
    controllerRoutes_.reset(new ControllerRoutes(controller_.get(), unavailable));
    controlApi_->setControllerRoutes(controllerRoutes_.get());
    engine_->setLocalController(controller_.get());
    if (controller_) refreshPacer_.reset(new RefreshPacer(*controller_));
    // Taking over from another service: members still send to where it
    // was; they are told once this node is online.
    takeoverDue_ = controller_ && controllerLease_;
}

bool ServiceHost::takeControllerLease() {
    const std::string location = controllerLocation(homePath_);
    if (!isPostgres(location)) return true;
    bool told = false;
    while (run_.load()) {
        try {
            if (!controllerLease_)
                controllerLease_.reset(
                    new ControllerLease(location.substr(POSTGRES_PREFIX_LENGTH), engine_->identity().address().toInt()));
            if (controllerLease_->tryTake()) {
                std::fprintf(stderr, "controller lease taken: this service answers for %.10llx in %llu ms\n",
                             static_cast<unsigned long long>(engine_->identity().address().toInt()),
                             static_cast<unsigned long long>(LEASE_TAKE_GRACE_MS));
                std::fflush(stderr);
                // A holder that lost its session without knowing may still
                // serve until its lease runs out.
                for (uint64_t waited = 0; waited < LEASE_TAKE_GRACE_MS && run_.load(); waited += 100) ::usleep(100000);
                if (!run_.load()) return false;
                if (controllerLease_->held()) {
                    controllerLease_->keep();
                    return true;
                }
                controllerLease_.reset();
                std::fprintf(stderr, "WARNING: controller lease lost before serving; standing by again\n");
                std::fflush(stderr);
                continue;
            }
            if (!told) {
                std::fprintf(stderr, "standing by: another service holds the controller lease\n");
                std::fflush(stderr);
                told = true;
            }
        } catch (const DatabaseError& e) {
            controllerLease_.reset();
            if (!told) {
                std::fprintf(stderr, "WARNING: standing by: controller database unreachable (%s)\n", e.what());
                std::fflush(stderr);
                told = true;
            }
        }
        // Our own choice: a try a second; a failover takes that and the grace.
        for (int i = 0; i < 10 && run_.load(); ++i) ::usleep(100000);
    }
    return false;
}

uint64_t ServiceHost::checkControllerLease() {
    // The lease's own thread checks the session and takes the lease again
    // after a restart of the server; this only reads the outcome, often
    // enough to stop well within the grace a taker waits.
    if (!controllerLease_) return UINT64_MAX;
    if (controllerLease_->valid()) return (LEASE_TAKE_GRACE_MS - LEASE_VALID_MS) / 2;
    setFatal(FATAL_ERROR, "controller lease lost (its database session ended and another service holds it, or "
                          "the database does not answer); another service may answer now");
    terminate();
    return 0;
}

void ServiceHost::closeController() {
    // The engine that called the controller is gone by now, and the
    // control API with it.
    controllerRoutes_.reset();
    refreshPacer_.reset();
    controller_.reset();
    noNetworksYet_.reset();
    // Last: a standby may answer from now on.
    controllerLease_.reset();
}

uint64_t ServiceHost::sendControllerRefreshes(uint64_t t) {
    if (!refreshPacer_) return UINT64_MAX;
    if (takeoverDue_ && engine_->isOnline()) {
        takeoverDue_ = false;
        refreshPacer_->tookOver(t);
    }
    for (const RefreshPacer::Refresh& r : refreshPacer_->due(t)) {
        try {
            (void)engine_->sendConfigRefresh(t, r.member, r.nwid, r.lastSeenAt);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // A lost refresh costs only time: the member asks within 60 s.
        }
    }
    // Not online yet after a takeover: looked at again at the next pass.
    return refreshPacer_->waitFrom(t);
}

}  // namespace kv
