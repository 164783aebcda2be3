#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <new>

#include "controller/NetworkController.hpp"
#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "host/ControlApi.hpp"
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
        std::fprintf(stderr, "WARNING: network controller disabled: %s\n", e.what());
        std::fflush(stderr);
    }
    controllerRoutes_.reset(new ControllerRoutes(controller_.get(), unavailable));
    controlApi_->setControllerRoutes(controllerRoutes_.get());
    if (controller_) engine_->setLocalController(controller_.get());
}

void ServiceHost::closeController() {
    // The engine that called the controller is gone by now, and the
    // control API with it.
    controllerRoutes_.reset();
    controller_.reset();
}

void ServiceHost::sendControllerRefreshes() {
    if (!controller_) return;
    for (const auto& r : controller_->takeRefreshes()) {
        try {
            (void)engine_->sendConfigRefresh(now(), r.first, r.second);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // A lost refresh costs only time: the member asks within 60 s.
        }
    }
}

}  // namespace kv
