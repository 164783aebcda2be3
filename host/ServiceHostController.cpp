#include <cstdio>
#include <exception>
#include <new>

#include "controller/NetworkController.hpp"
#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "host/ControlApi.hpp"
#include "host/Log.hpp"
#include "host/ControllerRoutes.hpp"
#include "host/ServiceHost.hpp"

namespace kv {

namespace {

const char* const CONTROLLER_DATABASE = "/controller.db";

}  // namespace

void ServiceHost::openController() {
    std::string unavailable;
    try {
        controller_.reset(new NetworkController(engine_->identity(), homePath_ + CONTROLLER_DATABASE,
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
