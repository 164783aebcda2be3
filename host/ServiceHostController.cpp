#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <new>

#include "controller/ControllerLease.hpp"
#include "controller/NetworkController.hpp"
#include "controller/RefreshPacer.hpp"
#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "host/ControlApi.hpp"
#include "host/Log.hpp"
#include "host/ControllerRoutes.hpp"
#include "host/ServiceHost.hpp"

namespace kv {

namespace {

const char* const CONTROLLER_DATABASE = "/controller.db";
const char* const CONTROLLER_CONF = "/controller.conf";

// Where the controller keeps its state: the SQLite file in the home, unless
// "controller.conf" there has a line "postgresql=<libpq connection string>".
// Other lines and "#" comments are ignored.
std::string controllerLocation(const std::string& home) {
    std::ifstream conf(home + CONTROLLER_CONF);
    std::string line;
    static const std::string KEY = "postgresql=";
    while (std::getline(conf, line)) {
        if (line.compare(0, KEY.size(), KEY) == 0) return "postgresql:" + line.substr(KEY.size());
    }
    return home + CONTROLLER_DATABASE;
}

}  // namespace

void ServiceHost::openController() {
    std::string unavailable;
    try {
        controller_.reset(new NetworkController(engine_->identity(), controllerLocation(homePath_),
                                                [] { return now(); }));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // The node still runs; only its own networks are unavailable.
        unavailable = e.what();
        Log::write(LOG_LEVEL_WARN, "network controller disabled: %s", e.what());
    }
    controllerRoutes_.reset(new ControllerRoutes(controller_.get(), unavailable));
    controlApi_->setControllerRoutes(controllerRoutes_.get());
    if (controller_) {
        engine_->setLocalController(controller_.get());
        refreshPacer_.reset(new RefreshPacer(*controller_));
    }
    // Taking over from another service: members still send to where it
    // was; they are told once this node is online.
    takeoverDue_ = controller_ && controllerLease_;
}

bool ServiceHost::takeControllerLease() {
    static const std::string POSTGRES = "postgresql:";
    const std::string location = controllerLocation(homePath_);
    if (location.compare(0, POSTGRES.size(), POSTGRES) != 0) return true;
    bool told = false;
    while (run_.load()) {
        try {
            if (!controllerLease_)
                controllerLease_.reset(
                    new ControllerLease(location.substr(POSTGRES.size()), engine_->identity().address().toInt()));
            if (controllerLease_->tryTake()) {
                std::fprintf(stderr, "controller lease taken: this service now answers for %.10llx\n",
                             static_cast<unsigned long long>(engine_->identity().address().toInt()));
                std::fflush(stderr);
                return true;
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
        // Our own choice: a try a second, so a failover takes about that long.
        for (int i = 0; i < 10 && run_.load(); ++i) ::usleep(100000);
    }
    return false;
}

void ServiceHost::checkControllerLease(uint64_t t) {
    // Our own choice: every 2 s, a small query on the lease's connection.
    if (!controllerLease_ || t - lastLeaseCheck_ < 2000) return;
    lastLeaseCheck_ = t;
    if (controllerLease_->held()) return;
    setFatal(FATAL_ERROR, "controller lease lost (the database session ended); another service may answer now");
    terminate();
}

void ServiceHost::closeController() {
    // The engine that called the controller is gone by now, and the
    // control API with it.
    controllerRoutes_.reset();
    refreshPacer_.reset();
    controller_.reset();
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
