#include "host/HttpConnection.hpp"

#include <climits>
#include <utility>

namespace kv {

bool BodyBudget::take(uint64_t n) {
    if (n > limit_ || held_ > limit_ - n) return false;
    held_ += n;
    return true;
}

HostConnection::HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                               RequestHandler onRequest)
    : HostConnection(kind, socket, peer, std::move(onRequest), Hooks(), 0) {}

HostConnection::HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                               RequestHandler onRequest, Hooks hooks, uint64_t now)
    : kind_(kind), socket_(socket), peer_(peer), onRequest_(std::move(onRequest)), hooks_(std::move(hooks)),
      phaseSince_(now), lastActivity_(now), now_(now) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
}

HostConnection::~HostConnection() { releaseBody(); }

const http_parser_settings& HostConnection::settings() {
    static const http_parser_settings s = [] {
        http_parser_settings t;
        http_parser_settings_init(&t);
        t.on_message_begin = &HostConnection::onMessageBegin;
        t.on_url = &HostConnection::onUrl;
        t.on_status = &HostConnection::onStatus;
        t.on_header_field = &HostConnection::onHeaderField;
        t.on_header_value = &HostConnection::onHeaderValue;
        t.on_headers_complete = &HostConnection::onHeadersComplete;
        t.on_body = &HostConnection::onBody;
        t.on_message_complete = &HostConnection::onMessageComplete;
        return t;
    }();
    return s;
}

bool HostConnection::feed(const void* data, unsigned long len, uint64_t now) {
    if (kind_ != HostConnectionKind::HttpServer) return true;
    now_ = now;
    lastActivity_ = now;
    // The connection closes once its last answer is out; bytes sent after
    // that request are ignored rather than parsed into answers no one reads.
    if (!keepAlive_) return true;
    if (awaitingAnswer_) {
        if (heldInput_.size() + len > MAX_HELD_INPUT_BYTES) return false;
        heldInput_.append(static_cast<const char*>(data), len);
        return true;
    }
    return parse(static_cast<const char*>(data), len);
}

bool HostConnection::completeAnswer(const std::string& response, uint64_t now) {
    awaitingAnswer_ = false;
    lastActivity_ = now;
    {
        Mutex::Lock l(writeLock);
        writeBuffer += response;
    }
    // After a request that ends the connection nothing more is read.
    if (!keepAlive_) return true;
    http_parser_pause(&parser_, 0);
    std::string held;
    held.swap(heldInput_);
    if (held.empty()) return true;
    now_ = now;
    return parse(held.data(), held.size());
}

bool HostConnection::parse(const char* data, size_t len) {
    const size_t used = http_parser_execute(&parser_, &settings(), data, len);
    // Paused for a deferred answer: the rest waits for it.
    if (awaitingAnswer_ && used < len) heldInput_.assign(data + used, len - used);
    {
        Mutex::Lock l(writeLock);
        if (writeBuffer.size() > MAX_PENDING_BYTES) return false;
        // A refusal with no answer to send ends the connection at once.
        if (refused_ && writeBuffer.empty()) return false;
    }
    if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) return true;
    return HTTP_PARSER_ERRNO(&parser_) == HPE_OK && !parser_.upgrade;
}

bool HostConnection::expired(uint64_t now) const {
    if (awaitingAnswer_) return false;
    auto passed = [now](uint64_t since, uint64_t limit) { return now > since && now - since > limit; };
    switch (phase_) {
        case Phase::Fresh:
        case Phase::Head: return passed(phaseSince_, HEADER_TIMEOUT_MS);
        case Phase::Body: return passed(phaseSince_, REQUEST_TIMEOUT_MS);
        case Phase::Idle: return passed(lastActivity_, IDLE_TIMEOUT_MS);
    }
    return false;
}

bool HostConnection::count(size_t len) {
    messageSize_ += len;
    return messageSize_ <= MAX_MESSAGE_BYTES;
}

void HostConnection::storePendingHeader() {
    headers_[currentHeaderName_] = currentHeaderValue_;
    currentHeaderName_.clear();
    currentHeaderValue_.clear();
    inHeaderValue_ = false;
}

void HostConnection::refuse(unsigned status, const std::string& message) {
    const std::string response = hooks_.onRefusal ? hooks_.onRefusal(*this, status, message) : std::string();
    {
        Mutex::Lock l(writeLock);
        writeBuffer += response;
    }
    refused_ = true;
    keepAlive_ = false;
    releaseBody();
    // A client that keeps sending instead of reading gets the header
    // timeout from here, not the longer one of a body.
    phase_ = Phase::Head;
    phaseSince_ = now_;
    http_parser_pause(&parser_, 1);
}

void HostConnection::releaseBody() {
    if (hooks_.budget) hooks_.budget->give(budgetHeld_);
    budgetHeld_ = 0;
    std::string().swap(body_);
}

int HostConnection::onMessageBegin(http_parser* p) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    c.url_.clear();
    c.status_.clear();
    c.currentHeaderName_.clear();
    c.currentHeaderValue_.clear();
    c.inHeaderValue_ = false;
    c.headers_.clear();
    c.releaseBody();
    c.messageSize_ = 0;
    c.maxBodyBytes_ = MAX_MESSAGE_BYTES;
    // The first request's headers are timed from the accept.
    if (c.phase_ != Phase::Fresh) c.phaseSince_ = c.now_;
    c.phase_ = Phase::Head;
    return 0;
}

int HostConnection::onUrl(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    c.url_.append(at, len);
    return 0;
}

int HostConnection::onStatus(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    c.status_.append(at, len);
    return 0;
}

int HostConnection::onHeaderField(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    if (c.inHeaderValue_) c.storePendingHeader();
    // 0x41..0x5E: the capitals and the four characters after them, as the
    // clients of this interface expect.
    for (size_t i = 0; i < len; ++i) {
        const unsigned char ch = static_cast<unsigned char>(at[i]);
        c.currentHeaderName_.push_back(char((ch >= 0x41 && ch <= 0x5e) ? ch + 32 : ch));
    }
    return 0;
}

int HostConnection::onHeaderValue(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    c.inHeaderValue_ = true;
    c.currentHeaderValue_.append(at, len);
    return 0;
}

int HostConnection::onHeadersComplete(http_parser* p) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (c.inHeaderValue_) c.storePendingHeader();
    c.phase_ = Phase::Body;
    if (!c.hooks_.onHead) return 0;
    const Request head{c, http_method_str(static_cast<http_method>(p->method)), c.url_, c.headers_, c.body_};
    const Admission verdict = c.hooks_.onHead(head);
    const bool hasLength = p->content_length != ULLONG_MAX && p->content_length > 0;
    const bool isChunked = (p->flags & F_CHUNKED) != 0;
    if (verdict.status != 0) {
        // A refused request with no body to skip is answered in turn, so
        // the connection survives it; one with a body ends here unread.
        if (hasLength || isChunked) c.refuse(verdict.status, verdict.message);
        else c.maxBodyBytes_ = 0;
        return 0;
    }
    c.maxBodyBytes_ = verdict.maxBodyBytes;
    if (isChunked && c.maxBodyBytes_ == 0)
        c.refuse(413, "this request takes no body");
    else if (hasLength && p->content_length > c.maxBodyBytes_)
        c.refuse(413, c.maxBodyBytes_ == 0 ? "this request takes no body" : "request body too large");
    return 0;
}

int HostConnection::onBody(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    // Chunked bodies announce no length, so the bound is checked as they come.
    if (c.body_.size() + len > c.maxBodyBytes_) {
        c.refuse(413, "request body too large");
        return 0;
    }
    if (c.hooks_.budget) {
        if (!c.hooks_.budget->take(len)) {
            c.refuse(503, "too many request bodies at once");
            return 0;
        }
        c.budgetHeld_ += len;
    }
    c.body_.append(at, len);
    return 0;
}

int HostConnection::onMessageComplete(http_parser* p) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    c.keepAlive_ = http_should_keep_alive(p) != 0;
    c.phase_ = Phase::Idle;
    c.phaseSince_ = c.now_;
    const Request request{c, http_method_str(static_cast<http_method>(p->method)), c.url_, c.headers_, c.body_};
    const std::string response = c.onRequest_ ? c.onRequest_(request) : std::string();
    c.releaseBody();
    {
        // Appended, not replacing: a second request that arrived in the same
        // read, or before the first answer was fully sent, must not drop or
        // cut that answer. Answers leave in request order.
        Mutex::Lock l(c.writeLock);
        c.writeBuffer += response;
    }
    // After a request that ends the connection nothing more is read, and
    // after a deferred one nothing until its answer.
    if (!c.keepAlive_ || c.awaitingAnswer_) http_parser_pause(p, 1);
    return 0;
}

}  // namespace kv
