#ifndef KV_HOST_CONTROLLERROUTES_HPP
#define KV_HOST_CONTROLLERROUTES_HPP

#include <string>
#include <vector>

namespace kv {

class NetworkController;

// The /controller routes of the control interface, for the network
// controller inside this service. The control API checks the source and the
// token first and hands over the path components after "controller":
//
//   GET    /controller                              this controller's address
//   GET    /controller/network                      networks
//   POST   /controller/network                      create (body: settings)
//   GET    /controller/network/<nwid>               one network
//   POST   /controller/network/<nwid>               change (body: settings)
//   DELETE /controller/network/<nwid>               delete with its members
//   GET    /controller/network/<nwid>/member        members with their state
//   GET    /controller/network/<nwid>/member/<a>    one member
//   POST   /controller/network/<nwid>/member/<a>    authorise, revoke, assign
//                                                    ("notSeenYet": true for
//                                                    a member that never asked)
//   DELETE /controller/network/<nwid>/member/<a>    forget the member
//
// Only the three POST routes read a body: a JSON object of at most
// CONTROLLER_MAX_BODY_BYTES (PUT is taken as POST). Answers are JSON; a
// refusal is {"error": "..."} with 400 (bad body or value), 404 (unknown
// route, network or member), 409 (conflicts with the stored state) or 503
// (the database did not take the change, or there is none: the reason is
// in the message), and changes nothing. GET /controller also reports the
// database's failures so far, whether it is failing now and why, and the
// writes waiting for it.
// Called on the service's main thread under the control API's lock.
class ControllerRoutes {
public:
    static constexpr size_t CONTROLLER_MAX_BODY_BYTES = 65536;

    // components are the whole path's, the first being "controller".
    // controller null: the database could not be opened; unavailable says
    // why, and every route answers 503.
    ControllerRoutes(NetworkController* controller, const std::string& unavailable);

    unsigned answer(const std::string& method, const std::vector<std::string>& components, const std::string& body,
                    std::string& responseBody, std::string& contentType);

private:
    unsigned route(const std::string& method, const std::vector<std::string>& components, const std::string& body,
                   std::string& responseBody);

    NetworkController* controller_;
    const std::string unavailable_;
};

}  // namespace kv

#endif
