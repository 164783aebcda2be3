#include "host/HttpConnection.hpp"

#include <utility>

namespace kv {

HostConnection::HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                               RequestHandler onRequest)
    : kind_(kind), socket_(socket), peer_(peer), onRequest_(std::move(onRequest)) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
}

HostConnection::~HostConnection() = default;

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

bool HostConnection::feed(const void* data, unsigned long len) {
    if (kind_ != HostConnectionKind::HttpServer) return true;
    // The connection closes once its last answer is out; bytes sent after
    // that request are ignored rather than parsed into answers no one reads.
    if (!keepAlive_) return true;
    http_parser_execute(&parser_, &settings(), static_cast<const char*>(data), len);
    {
        Mutex::Lock l(writeLock);
        if (writeBuffer.size() > MAX_PENDING_BYTES) return false;
    }
    if (HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED) return true;
    return HTTP_PARSER_ERRNO(&parser_) == HPE_OK && !parser_.upgrade;
}

bool HostConnection::count(size_t len) {
    messageSize_ += len;
    return messageSize_ <= MAX_MESSAGE_BYTES;
}

void HostConnection::storePendingHeader() {
    if (!currentHeaderName_.empty() && !currentHeaderValue_.empty()) {
        headers_[currentHeaderName_] = currentHeaderValue_;
        currentHeaderName_.clear();
        currentHeaderValue_.clear();
    }
}

int HostConnection::onMessageBegin(http_parser* p) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    c.url_.clear();
    c.status_.clear();
    c.currentHeaderName_.clear();
    c.currentHeaderValue_.clear();
    c.headers_.clear();
    c.body_.clear();
    c.messageSize_ = 0;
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
    c.storePendingHeader();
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
    c.currentHeaderValue_.append(at, len);
    return 0;
}

int HostConnection::onHeadersComplete(http_parser* p) {
    static_cast<HostConnection*>(p->data)->storePendingHeader();
    return 0;
}

int HostConnection::onBody(http_parser* p, const char* at, size_t len) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    if (!c.count(len)) return -1;
    c.body_.append(at, len);
    return 0;
}

int HostConnection::onMessageComplete(http_parser* p) {
    HostConnection& c = *static_cast<HostConnection*>(p->data);
    c.keepAlive_ = http_should_keep_alive(p) != 0;
    const Request request{c, http_method_str(static_cast<http_method>(p->method)), c.url_, c.headers_, c.body_};
    const std::string response = c.onRequest_ ? c.onRequest_(request) : std::string();
    {
        // Appended, not replacing: a second request that arrived in the same
        // read, or before the first answer was fully sent, must not drop or
        // cut that answer. Answers leave in request order.
        Mutex::Lock l(c.writeLock);
        c.writeBuffer += response;
    }
    // After a request that ends the connection nothing more is read.
    if (!c.keepAlive_) http_parser_pause(p, 1);
    return 0;
}

}  // namespace kv
