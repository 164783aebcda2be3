#include "cli/HttpClient.hpp"

#include <errno.h>
#include <sys/socket.h>

#include <http_parser.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/Utils.hpp"
#include "host/Phy.hpp"

namespace kv {

namespace {

// State of one exchange; also the event loop's handler and the parser's
// user data.
class Exchange {
public:
    Exchange(const char* request, size_t requestLength, uint64_t maxResponseSize, bool isHead,
             std::map<std::string, std::string>& headers, std::string& body)
        : request_(request), requestLength_(requestLength), maxResponseSize_(maxResponseSize),
          isHead_(isHead), headers_(headers), body_(body) {
        http_parser_init(&parser_, HTTP_RESPONSE);
        parser_.data = this;
    }

    void attach(Phy<Exchange>* phy) { phy_ = phy; }
    // The connection, known before its connect completes, so a timeout can
    // close a connect still in progress.
    void attach(PhySocket* sock) { sock_ = sock; }

    bool done() const { return done_; }
    bool connectFailed() const { return connectFailed_; }
    bool parserFailed() const { return parserFailed_; }
    const std::string& failure() const { return failure_; }
    unsigned statusCode() const { return parser_.status_code; }

    // Ends the exchange from our side; no end-of-stream handling follows.
    void abandon() {
        closedByUs_ = true;
        done_ = true;
        if (phy_) phy_->close(sock_, false);
    }

    void phyOnDatagram(PhySocket*, void**, const struct sockaddr*, void*, unsigned long) {}
    void phyOnTcpAccept(PhySocket*, void**, PhySocket*, void**, const struct sockaddr*) {}
    void phyOnFileDescriptorActivity(PhySocket*, void**, bool, bool) {}
    void phyOnUnixAccept(PhySocket*, void**, PhySocket*, void**) {}
    void phyOnUnixClose(PhySocket*, void**) {}
    void phyOnUnixData(PhySocket*, void**, void*, unsigned long) {}

    void phyOnTcpConnect(PhySocket* sock, void**, bool success) {
        sock_ = sock;
        if (!success) {
            connectFailed_ = true;
            done_ = true;
            return;
        }
        phy_->watchWritable(sock, true);
    }

    void phyOnTcpWritable(PhySocket* sock, void**) {
        while (sent_ < requestLength_) {
            // MSG_NOSIGNAL: a server that hung up must not kill the process.
            const ssize_t n = ::send(sock->descriptor, request_ + sent_, requestLength_ - sent_,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closeOurselves();
            return;
        }
        phy_->watchWritable(sock, false);
    }

    void phyOnTcpData(PhySocket*, void**, void* data, unsigned long length) {
        http_parser_execute(&parser_, settings(), static_cast<const char*>(data), length);
        if (complete_) {
            closeOurselves();
        } else if (parserError()) {
            parserFailed_ = true;
            closeOurselves();
        }
    }

    void phyOnTcpClose(PhySocket*, void**) {
        done_ = true;
        if (closedByUs_ || complete_) return;
        // The server ended the stream: that completes a body delimited by the
        // end of the stream, and makes a truncated response an error instead
        // of a short success.
        http_parser_execute(&parser_, settings(), nullptr, 0);
        if (!complete_ && parserError()) parserFailed_ = true;
    }

private:
    void closeOurselves() {
        closedByUs_ = true;
        phy_->close(sock_, true);
    }

    // A pause is how message-complete stops the parser; it is no error.
    bool parserError() const {
        const http_errno e = HTTP_PARSER_ERRNO(&parser_);
        return e != HPE_OK && e != HPE_PAUSED;
    }

    // False once the response grows past its limit, which aborts parsing.
    bool count(size_t length) {
        total_ += length;
        return total_ <= maxResponseSize_;
    }

    void storePendingHeader() {
        if (!headerName_.empty() && !headerValue_.empty()) headers_[headerName_] = headerValue_;
        headerName_.clear();
        headerValue_.clear();
    }

    // Runs a parser callback; any exception aborts parsing and becomes the
    // failure text.
    template <typename F>
    static int guarded(http_parser* p, F&& f) {
        Exchange& self = *static_cast<Exchange*>(p->data);
        try {
            return f(self);
        } catch (const std::exception& e) {
            self.failure_ = e.what();
        } catch (...) {
            self.failure_ = "unknown exception";
        }
        return -1;
    }

    static int onStatus(http_parser* p, const char*, size_t length) {
        return guarded(p, [&](Exchange& self) { return self.count(length) ? 0 : -1; });
    }

    static int onHeaderField(http_parser* p, const char* at, size_t length) {
        return guarded(p, [&](Exchange& self) {
            if (!self.count(length)) return -1;
            // A name after a value starts the next header. Keying on that,
            // not on the value being non-empty, keeps a header with an empty
            // value from running into the next name.
            if (self.lastWasValue_) self.storePendingHeader();
            self.lastWasValue_ = false;
            for (size_t i = 0; i < length; ++i) {
                char c = at[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
                self.headerName_.push_back(c);
            }
            return 0;
        });
    }

    static int onHeaderValue(http_parser* p, const char* at, size_t length) {
        return guarded(p, [&](Exchange& self) {
            if (!self.count(length)) return -1;
            self.lastWasValue_ = true;
            self.headerValue_.append(at, length);
            return 0;
        });
    }

    static int onHeadersComplete(http_parser* p) {
        return guarded(p, [&](Exchange& self) {
            self.storePendingHeader();
            // 1 tells the parser a HEAD response carries no body, whatever
            // its Content-Length says.
            return self.isHead_ ? 1 : 0;
        });
    }

    static int onBody(http_parser* p, const char* at, size_t length) {
        return guarded(p, [&](Exchange& self) {
            if (!self.count(length)) return -1;
            self.body_.append(at, length);
            return 0;
        });
    }

    static int onMessageComplete(http_parser* p) {
        Exchange& self = *static_cast<Exchange*>(p->data);
        self.complete_ = true;
        // Anything after the one response we asked for is ignored.
        http_parser_pause(p, 1);
        return 0;
    }

    static const http_parser_settings* settings() {
        static const http_parser_settings s = [] {
            http_parser_settings t;
            http_parser_settings_init(&t);
            t.on_status = onStatus;
            t.on_header_field = onHeaderField;
            t.on_header_value = onHeaderValue;
            t.on_headers_complete = onHeadersComplete;
            t.on_body = onBody;
            t.on_message_complete = onMessageComplete;
            return t;
        }();
        return &s;
    }

    Phy<Exchange>* phy_ = nullptr;
    PhySocket* sock_ = nullptr;
    const char* request_;
    size_t requestLength_;
    size_t sent_ = 0;
    uint64_t maxResponseSize_;
    uint64_t total_ = 0;
    bool isHead_;
    std::map<std::string, std::string>& headers_;
    std::string& body_;
    http_parser parser_;
    std::string headerName_;
    std::string headerValue_;
    bool lastWasValue_ = false;
    bool done_ = false;
    bool connectFailed_ = false;
    bool complete_ = false;
    bool parserFailed_ = false;
    bool closedByUs_ = false;
    std::string failure_;
};

// The request in one buffer, or false if it does not fit.
bool buildRequest(std::vector<char>& out, const std::string& method, const std::string& path,
                  const std::map<std::string, std::string>& headers, const void* body,
                  unsigned long bodyLength) {
    out.resize(HttpClient::REQUEST_LIMIT);
    char* buffer = out.data();
    unsigned used = 0;
    try {
        used += Utils::snprintf(buffer, HttpClient::REQUEST_LIMIT, "%s %s HTTP/1.1\r\n", method.c_str(),
                                path.c_str());
        for (const auto& h : headers) {
            used += Utils::snprintf(buffer + used, HttpClient::REQUEST_LIMIT - used, "%s: %s\r\n",
                                    h.first.c_str(), h.second.c_str());
        }
        used += Utils::snprintf(buffer + used, HttpClient::REQUEST_LIMIT - used, "\r\n");
    } catch (const std::length_error&) {
        return false;
    }
    if (body && bodyLength > 0) {
        if (bodyLength > HttpClient::REQUEST_LIMIT - used) return false;
        std::memcpy(buffer + used, body, bodyLength);
        used += static_cast<unsigned>(bodyLength);
    }
    out.resize(used);
    return true;
}

}  // namespace

unsigned HttpClient::request(const std::string& method, uint64_t maxResponseSize, uint64_t timeoutMs,
                             const InetAddress& remote, const std::string& path,
                             const std::map<std::string, std::string>& requestHeaders,
                             const void* requestBody, unsigned long requestBodyLength,
                             std::map<std::string, std::string>& responseHeaders,
                             std::string& responseBody) noexcept {
    try {
        responseHeaders.clear();
        responseBody.clear();

        std::vector<char> request;
        if (!buildRequest(request, method, path, requestHeaders, requestBody, requestBodyLength)) {
            responseBody = "request too large";
            return 0;
        }

        Exchange exchange(request.data(), request.size(), maxResponseSize, method == "HEAD",
                          responseHeaders, responseBody);
        // Declared after the exchange: the loop's destructor still calls it.
        Phy<Exchange> phy(&exchange, true, false);
        exchange.attach(&phy);

        PhySocket* sock = phy.connectTcp(remote.asSockaddr(), nullptr);
        if (!sock) {
            responseBody = "connection failed (2)";
            return 0;
        }
        exchange.attach(sock);

        // Measured on the monotonic clock so a wall-clock step neither
        // cuts an exchange short nor stretches it.
        const auto start = std::chrono::steady_clock::now();
        const uint64_t wait = timeoutMs >= 2 ? timeoutMs / 2 : 0;
        while (!exchange.done()) {
            phy.poll(wait);
            if (exchange.done() || timeoutMs == 0) continue;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
            if (static_cast<uint64_t>(elapsed) > timeoutMs) {
                exchange.abandon();
                responseBody = "timed out";
                return 0;
            }
        }

        if (exchange.connectFailed()) {
            responseBody = "connection failed";
            return 0;
        }
        if (!exchange.failure().empty()) {
            responseBody = exchange.failure();
            return 0;
        }
        if (exchange.parserFailed()) return 0;
        return exchange.statusCode();
    } catch (const std::exception& e) {
        try {
            responseBody = e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            responseBody = "unknown exception";
        } catch (...) {
        }
    }
    return 0;
}

}  // namespace kv
