#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "host/ControlApi.hpp"
#include "host/HttpConnection.hpp"
#include "host/ServiceHost.hpp"

// The control connections of the service: accepting, parsing requests,
// answering through the control API and writing the answers back.
namespace kv {

void ServiceHost::phyOnTcpAccept(PhySocket*, void**, PhySocket* s, void** uptr, const struct sockaddr* from) {
    HostConnection* c = nullptr;
    try {
        c = new HostConnection(
            HostConnectionKind::HttpServer, s, InetAddress(from),
            [this](const HostConnection::Request& r) {
                return answerHttp(r.connection, r.method, r.url, r.headers, r.body);
            });
        connections_.insert(c);
    } catch (...) {
        delete c;
        phy_.close(s, false);
        return;
    }
    *uptr = c;
}

std::string ServiceHost::answerHttp(const HostConnection& connection, const std::string& method,
                                    const std::string& url, const std::map<std::string, std::string>& headers,
                                    const std::string& body) {
    std::string responseBody;
    std::string contentType = "text/plain";
    unsigned status = 500;
    try {
        if (controlApi_)
            status = controlApi_->answerRequest(connection.peerAddress(), method, url, headers, body,
                                                responseBody, contentType);
    } catch (...) {
        status = 500;
        responseBody.clear();
    }
    phy_.watchWritable(connection.socket(), true);
    return ControlApi::formatResponse(status, contentType, responseBody, connection.keepAlive(), method == "HEAD");
}

void ServiceHost::closeConnection(HostConnection* c) { phy_.close(c->socket(), true); }

void ServiceHost::phyOnTcpData(PhySocket*, void** uptr, void* data, unsigned long len) {
    HostConnection* c = static_cast<HostConnection*>(*uptr);
    if (!c) return;
    if (c->kind() == HostConnectionKind::Tunnel) {
        tunnelData(c, data, len);
        return;
    }
    if (!c->feed(data, len)) closeConnection(c);
}

void ServiceHost::phyOnTcpWritable(PhySocket* s, void** uptr) {
    HostConnection* c = static_cast<HostConnection*>(*uptr);
    if (!c) return;
    bool close = false;
    {
        Mutex::Lock l(c->writeLock);
        std::string& out = c->writeBuffer;
        if (out.empty()) {
            phy_.watchWritable(s, false);
        } else {
            const ssize_t n = ::send(s->descriptor, out.data(), out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                close = errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
            } else if (n > 0) {
                out.erase(0, size_t(n));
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
    if (connections_.erase(c)) delete c;
}

}  // namespace kv
