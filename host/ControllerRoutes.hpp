#ifndef KV_HOST_CONTROLLERROUTES_HPP
#define KV_HOST_CONTROLLERROUTES_HPP

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ControlApi.hpp"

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
// (the database did not take the change, there is none, or too many
// changes wait already: the reason is in the message), and changes nothing. GET /controller also reports the
// database's failures so far, whether it is failing now and why, and the
// writes waiting for it.
//
// Reads are answered at once from memory. A change waits for its commit,
// which a slow disk can make long, so a caller that can take its answer
// later passes a Reply: the change then runs on the routes' own thread, in
// the order changes arrived, and the answer comes through the Reply once
// the commit is done (or refused), never before. answer may be called from
// any thread.
class ControllerRoutes {
public:
    static constexpr size_t CONTROLLER_MAX_BODY_BYTES = 65536;
    // Our own bound: changes waiting for the thread (at most 16 MiB of
    // bodies). Past it a change answers 503 at once: while the database
    // stalls, clients that give up and send again would otherwise grow the
    // queue without end.
    static constexpr size_t CONTROLLER_MAX_QUEUED_CHANGES = 256;
    // Status and body (content type application/json) of a deferred answer;
    // called on the routes' thread, and must not call back into the routes.
    using Reply = ControlApi::ControllerReply;

    // components are the whole path's, the first being "controller".
    // controller null: the database could not be opened; unavailable says
    // why, and every route answers 503.
    ControllerRoutes(NetworkController* controller, const std::string& unavailable);
    // Runs the changes still queued (each is bounded by the commit wait)
    // and answers them, then stops the thread.
    ~ControllerRoutes();
    ControllerRoutes(const ControllerRoutes&) = delete;
    ControllerRoutes& operator=(const ControllerRoutes&) = delete;

    // With a non-empty reply, a request other than GET returns
    // ControlApi::CONTROLLER_ANSWER_DEFERRED and is answered through reply.
    unsigned answer(const std::string& method, const std::vector<std::string>& components, const std::string& body,
                    std::string& responseBody, std::string& contentType, const Reply& reply = Reply());

private:
    struct Change {
        std::string method;
        std::vector<std::string> components;
        std::string body;
        Reply reply;
    };

    unsigned route(const std::string& method, const std::vector<std::string>& components, const std::string& body,
                   std::string& responseBody);
    void runChanges();

    NetworkController* controller_;
    const std::string unavailable_;
    // Changes waiting for the thread, each from a client holding the token.
    // A connection queues at most one at a time (it reads nothing more
    // while its answer is due); one that closes early leaves its change
    // queued, to run in turn. At most CONTROLLER_MAX_QUEUED_CHANGES.
    std::mutex changesLock_;  // guards changes_ and stopping_
    std::condition_variable changesReady_;
    std::deque<Change> changes_;
    bool stopping_ = false;
    std::thread changeThread_;  // started with the first deferred change
};

}  // namespace kv

#endif
