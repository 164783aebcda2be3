#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "core/Utils.hpp"
#include "host/ControlApi.hpp"
#include "host/HttpConnection.hpp"
#include "host/ServiceHost.hpp"

// The control connections of the service: accepting, parsing requests,
// answering through the control API and writing the answers back.
namespace kv {

// Our own bounds for the control connections. Local clients are few and
// quick; beyond the cap the connection that has been quiet longest makes
// room, so idle or slow connections cannot lock a real client out.
constexpr size_t MAX_CONTROL_CONNECTIONS = 128;
// Request bodies all control connections may hold together.
constexpr uint64_t MAX_HELD_BODY_BYTES = 4194304;

void ServiceHost::makeRoomForConnection() {
    size_t count = 0;
    HostConnection* quietest = nullptr;
    for (HostConnection* c : connections_) {
        if (c->kind() != HostConnectionKind::HttpServer) continue;
        ++count;
        if (!quietest || c->lastActivity() < quietest->lastActivity()) quietest = c;
    }
    // With 128 held, closing one leaves 127, and the new connection brings the count back to 128.
    // The close waits until the loop has ended because phyOnTcpClose erases from connections_,
    // which would invalidate the iterator.
    if (count >= MAX_CONTROL_CONNECTIONS && quietest) closeConnection(quietest);
}

void ServiceHost::closeExpiredConnections(uint64_t t) {
    // Collected first, since each close erases from connections_.
    std::vector<HostConnection*> expired;
    for (HostConnection* c : connections_)
        if (c->kind() == HostConnectionKind::HttpServer && c->expired(t)) expired.push_back(c);
    for (HostConnection* c : expired) closeConnection(c);
}

void ServiceHost::phyOnTcpAccept(PhySocket*, void**, PhySocket* s, void** uptr, const struct sockaddr* from) {
    HostConnection* c = nullptr;
    try {
        if (!bodyBudget_) bodyBudget_.reset(new BodyBudget(MAX_HELD_BODY_BYTES));
        makeRoomForConnection();
        HostConnection::Hooks hooks;
        hooks.budget = bodyBudget_.get();
        hooks.onHead = [this](const HostConnection::Request& r) {
            HostConnection::Admission a;
            if (!controlApi_) return a;
            const ControlApi::Admission verdict =
                controlApi_->admitRequest(r.connection.peerAddress(), r.method, r.url, r.headers);
            a.status = verdict.status;
            a.message = verdict.message;
            a.maxBodyBytes = verdict.maxBodyBytes;
            return a;
        };
        hooks.onRefusal = [this](const HostConnection& connection, unsigned status, const std::string& message) {
            phy_.watchWritable(connection.socket(), true);
            return ControlApi::formatResponse(status, "application/json", ControlApi::errorJson(message), false,
                                              false);
        };
        c = new HostConnection(
            HostConnectionKind::HttpServer, s, InetAddress(from),
            [this](const HostConnection::Request& r) {
                return answerHttp(r.connection, r.method, r.url, r.headers, r.body);
            },
            std::move(hooks), now());
        connections_.insert(c);
    } catch (...) {
        // c is still null when the constructor or an earlier step threw. *uptr is not set yet, so
        // the socket is closed without a handler call.
        delete c;
        phy_.close(s, false);
        return;
    }
    *uptr = c;
}

std::string ServiceHost::answerHttp(HostConnection& connection, const std::string& method,
                                    const std::string& url, const std::map<std::string, std::string>& headers,
                                    const std::string& body) {
    std::string responseBody;
    std::string contentType = "text/plain";
    unsigned status = 500;
    try {
        if (controlApi_) {
            openControllerFor(url);
            // A controller change waits for its commit off this thread.
            const uint64_t id = ++lastAnswerId_;
            status = controlApi_->answerRequest(
                connection.peerAddress(), method, url, headers, body, responseBody, contentType,
                [this, id](unsigned s, std::string b) { queueControllerAnswer(id, s, std::move(b)); });
            if (status == ControlApi::CONTROLLER_ANSWER_DEFERRED) {
                awaitingAnswers_[id] = &connection;
                connection.deferAnswer();
                return std::string();
            }
        }
    } catch (...) {
        status = 500;
        contentType = "application/json";
        responseBody = ControlApi::errorJson("internal error");
    }
    phy_.watchWritable(connection.socket(), true);
    return ControlApi::formatResponse(status, contentType, responseBody, connection.keepAlive(), method == "HEAD");
}

void ServiceHost::closeConnection(HostConnection* c) { phy_.close(c->socket(), true); }

void ServiceHost::queueControllerAnswer(uint64_t id, unsigned status, std::string body) {
    {
        Mutex::Lock l(controllerAnswersLock_);
        controllerAnswers_.push_back({id, status, std::move(body)});
    }
    phy_.wake();
}

void ServiceHost::finishControllerAnswers() {
    std::vector<ControllerAnswer> answers;
    {
        Mutex::Lock l(controllerAnswersLock_);
        answers.swap(controllerAnswers_);
    }
    for (ControllerAnswer& a : answers) {
        if (controlApi_) controlApi_->noteControllerAnswer(a.status);
        const auto waiting = awaitingAnswers_.find(a.id);
        // The client went away meanwhile: the change stands, unanswered.
        if (waiting == awaitingAnswers_.end()) continue;
        HostConnection* c = waiting->second;
        awaitingAnswers_.erase(waiting);
        const std::string response =
            ControlApi::formatResponse(a.status, "application/json", a.body, c->keepAlive(), false);
        if (!c->completeAnswer(response, now())) {
            closeConnection(c);
            continue;
        }
        phy_.watchWritable(c->socket(), true);
    }
}

void ServiceHost::phyOnTcpData(PhySocket*, void** uptr, void* data, unsigned long len) {
    HostConnection* c = static_cast<HostConnection*>(*uptr);
    if (!c) return;
    if (c->kind() == HostConnectionKind::Tunnel) {
        tunnelData(c, data, len);
        return;
    }
    if (!c->feed(data, len, now())) closeConnection(c);
}

void ServiceHost::phyOnTcpWritable(PhySocket* s, void** uptr) {
    HostConnection* c = static_cast<HostConnection*>(*uptr);
    if (!c) return;
    bool close = false;
    {
        Mutex::Lock l(c->writeLock);
        std::string& out = c->writeBuffer;
        // A socket with room stays writable, so interest left on with nothing to send would wake
        // the loop over and over.
        if (out.empty()) {
            phy_.watchWritable(s, false);
        } else {
            const ssize_t n = ::send(s->descriptor, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                // These three errors mean try later: the bytes stay queued and write interest
                // stays on.
                close = errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
            } else if (n > 0) {
                // A short send keeps the rest: 600 of 1000 bytes taken leaves 400 for the next
                // writable event.
                out.erase(0, size_t(n));
                c->noteSent(now());
                if (out.empty()) {
                    phy_.watchWritable(s, false);
                    close = !c->keepAlive();
                }
            }
        }
    }
    // Never under the write lock: closing destroys the connection.
    if (close) closeConnection(c);
}

void ServiceHost::phyOnTcpClose(PhySocket*, void** uptr) {
    HostConnection* c = static_cast<HostConnection*>(*uptr);
    if (!c) return;
    *uptr = nullptr;
    HostConnection* expected = c;
    {
        Mutex::Lock l(tunnelLock_);
        tunnel_.compare_exchange_strong(expected, nullptr);
    }
    if (c->awaitingAnswer()) {
        for (auto it = awaitingAnswers_.begin(); it != awaitingAnswers_.end();)
            it = it->second == c ? awaitingAnswers_.erase(it) : std::next(it);
    }
    if (connections_.erase(c)) delete c;
}

}  // namespace kv
