#include "cli/Socks5Protocol.hpp"

#include <cstring>

namespace kv {

namespace {

constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_AUTH_VERSION = 1;  // of the user name/password exchange
constexpr uint8_t SOCKS5_METHOD_NONE = 0;
constexpr uint8_t SOCKS5_METHOD_PASSWORD = 2;
constexpr uint8_t SOCKS5_METHOD_UNACCEPTABLE = 0xff;
constexpr uint8_t SOCKS5_CMD_CONNECT = 1;
constexpr uint8_t SOCKS5_CMD_BIND = 2;
constexpr uint8_t SOCKS5_CMD_UDP_ASSOCIATE = 3;
constexpr uint8_t SOCKS5_ATYP_IPV4 = 1;
constexpr uint8_t SOCKS5_ATYP_NAME = 3;
constexpr uint8_t SOCKS5_ATYP_IPV6 = 4;

uint8_t at(const std::string& s, size_t i) { return uint8_t(s[i]); }

std::string twoBytes(uint8_t a, uint8_t b) { return std::string{char(a), char(b)}; }

}  // namespace

bool Socks5Credentials::parse(const std::string& text, std::string& error) {
    users_.clear();
    size_t start = 0;
    for (unsigned line = 1; start <= text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        if (!entry.empty() && entry.back() == '\r') entry.pop_back();
        if (entry.empty() || entry[0] == '#') continue;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 255 || entry.size() - colon - 1 == 0 ||
            entry.size() - colon - 1 > 255) {
            error = "line " + std::to_string(line) + " is not \"name:password\" (each 1 to 255 bytes)";
            users_.clear();
            return false;
        }
        users_.emplace_back(entry.substr(0, colon), entry.substr(colon + 1));
    }
    if (users_.empty()) {
        error = "no \"name:password\" line";
        return false;
    }
    return true;
}

bool Socks5Credentials::accepts(const std::string& name, const std::string& password) const {
    bool found = false;
    for (const auto& user : users_) {
        // Every byte of every entry is looked at, so the time taken does not
        // tell how much of a guess was right.
        unsigned diff = unsigned(user.first.size() ^ name.size()) | unsigned(user.second.size() ^ password.size());
        for (size_t i = 0; i < user.first.size(); ++i) diff |= uint8_t(user.first[i]) ^ uint8_t(i < name.size() ? name[i] : 0);
        for (size_t i = 0; i < user.second.size(); ++i) {
            diff |= uint8_t(user.second[i]) ^ uint8_t(i < password.size() ? password[i] : 0);
        }
        found |= diff == 0;
    }
    return found;
}

std::string Socks5Handshake::reply(Socks5Reply code, uint32_t boundIpv4, uint16_t boundPort) {
    Socks5Address bound;
    bound.ipv4 = boundIpv4;
    bound.port = boundPort;
    return std::string{char(SOCKS5_VERSION), char(code), 0} + socks5AddressBytes(bound);
}

std::string Socks5Handshake::takeOutput() {
    std::string out;
    out.swap(out_);
    return out;
}

Socks5Handshake::Step Socks5Handshake::fail(const std::string& why, const std::string& answer) {
    phase_ = Phase::DONE;
    reason_ = why;
    out_ += answer;
    in_.clear();
    return Step::FAILED;
}

Socks5Handshake::Step Socks5Handshake::feed(const uint8_t* data, size_t size) {
    if (phase_ == Phase::DONE) return reason_.empty() ? Step::REQUEST : Step::FAILED;
    in_.append(reinterpret_cast<const char*>(data), size);
    for (;;) {
        Step step;
        const Phase before = phase_;
        switch (phase_) {
            case Phase::GREETING: step = greeting(); break;
            case Phase::AUTH: step = authentication(); break;
            case Phase::REQUEST: step = request(); break;
            default: return Step::FAILED;
        }
        if (step != Step::NEED_MORE || phase_ == before) return step;
    }
}

Socks5Handshake::Step Socks5Handshake::greeting() {
    if (in_.empty()) return Step::NEED_MORE;
    if (at(in_, 0) != SOCKS5_VERSION) return fail("not a SOCKS5 client (version byte " + std::to_string(at(in_, 0)) + ")", "");
    if (in_.size() < 2) return Step::NEED_MORE;
    const size_t methods = at(in_, 1);
    if (methods == 0) return fail("the client offers no authentication method", twoBytes(SOCKS5_VERSION, SOCKS5_METHOD_UNACCEPTABLE));
    if (in_.size() < 2 + methods) return Step::NEED_MORE;
    const uint8_t wanted = credentials_ ? SOCKS5_METHOD_PASSWORD : SOCKS5_METHOD_NONE;
    bool offered = false;
    for (size_t i = 0; i < methods; ++i) offered |= at(in_, 2 + i) == wanted;
    in_.erase(0, 2 + methods);
    if (!offered) {
        return fail(credentials_ ? "the client does not offer user name and password, which this proxy requires"
                                 : "the client offers only authentication methods this proxy does not use",
                    twoBytes(SOCKS5_VERSION, SOCKS5_METHOD_UNACCEPTABLE));
    }
    out_ += twoBytes(SOCKS5_VERSION, wanted);
    phase_ = credentials_ ? Phase::AUTH : Phase::REQUEST;
    return Step::NEED_MORE;
}

Socks5Handshake::Step Socks5Handshake::authentication() {
    const std::string refused = twoBytes(SOCKS5_AUTH_VERSION, 1);
    if (in_.empty()) return Step::NEED_MORE;
    if (at(in_, 0) != SOCKS5_AUTH_VERSION) {
        return fail("bad user name/password message (version byte " + std::to_string(at(in_, 0)) + ")", refused);
    }
    if (in_.size() < 2) return Step::NEED_MORE;
    const size_t nameLength = at(in_, 1);
    if (nameLength == 0) return fail("empty user name", refused);
    if (in_.size() < 2 + nameLength + 1) return Step::NEED_MORE;
    const size_t passwordLength = at(in_, 2 + nameLength);
    if (passwordLength == 0) return fail("empty password", refused);
    if (in_.size() < 3 + nameLength + passwordLength) return Step::NEED_MORE;
    const std::string name = in_.substr(2, nameLength);
    const std::string password = in_.substr(3 + nameLength, passwordLength);
    in_.erase(0, 3 + nameLength + passwordLength);
    if (!credentials_->accepts(name, password)) return fail("wrong user name or password for \"" + name + "\"", refused);
    out_ += twoBytes(SOCKS5_AUTH_VERSION, 0);
    phase_ = Phase::REQUEST;
    return Step::NEED_MORE;
}

Socks5Handshake::Step Socks5Handshake::request() {
    const std::string failure = reply(SOCKS5_GENERAL_FAILURE, 0, 0);
    if (in_.empty()) return Step::NEED_MORE;
    if (at(in_, 0) != SOCKS5_VERSION) {
        return fail("bad request (version byte " + std::to_string(at(in_, 0)) + ")", failure);
    }
    if (in_.size() < 4) return Step::NEED_MORE;
    const uint8_t command = at(in_, 1), type = at(in_, 3);
    const int length = readSocks5Address(reinterpret_cast<const uint8_t*>(in_.data()) + 3, in_.size() - 3, target_);
    if (length < 0) {
        if (type == SOCKS5_ATYP_NAME) return fail("empty host name", failure);
        return fail("unknown address type " + std::to_string(type), reply(SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED, 0, 0));
    }
    if (length == 0) return Step::NEED_MORE;
    in_.erase(0, 3 + size_t(length));
    if (command == SOCKS5_CMD_BIND) return fail("BIND is not supported", reply(SOCKS5_COMMAND_NOT_SUPPORTED, 0, 0));
    if (command != SOCKS5_CMD_CONNECT && command != SOCKS5_CMD_UDP_ASSOCIATE) {
        return fail("unknown command " + std::to_string(command), reply(SOCKS5_COMMAND_NOT_SUPPORTED, 0, 0));
    }
    for (char ch : target_.name) {
        if (uint8_t(ch) <= ' ' || uint8_t(ch) >= 0x7f) return fail("host name with a control or non-ASCII byte", reply(SOCKS5_HOST_UNREACHABLE, 0, 0));
    }
    udpAssociate_ = command == SOCKS5_CMD_UDP_ASSOCIATE;
    phase_ = Phase::DONE;
    return Step::REQUEST;
}

int readSocks5Address(const uint8_t* data, size_t size, Socks5Address& out) {
    if (size < 1) return 0;
    size_t addressLength;
    if (data[0] == SOCKS5_ATYP_IPV4) {
        addressLength = 4;
    } else if (data[0] == SOCKS5_ATYP_IPV6) {
        addressLength = 16;
    } else if (data[0] == SOCKS5_ATYP_NAME) {
        if (size < 2) return 0;
        if (data[1] == 0) return -1;
        addressLength = 1 + size_t(data[1]);
    } else {
        return -1;
    }
    const size_t total = 1 + addressLength + 2;
    if (size < total) return 0;
    out = Socks5Address();
    out.port = uint16_t((data[total - 2] << 8) | data[total - 1]);
    if (data[0] == SOCKS5_ATYP_IPV4) {
        out.type = Socks5Address::IPV4;
        out.ipv4 = (uint32_t(data[1]) << 24) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 8) | data[4];
    } else if (data[0] == SOCKS5_ATYP_IPV6) {
        out.type = Socks5Address::IPV6;
        std::memcpy(out.ipv6, data + 1, 16);
    } else {
        out.type = Socks5Address::NAME;
        out.name.assign(reinterpret_cast<const char*>(data) + 2, addressLength - 1);
    }
    return int(total);
}

std::string socks5AddressBytes(const Socks5Address& address) {
    std::string out;
    if (address.type == Socks5Address::IPV6) {
        out.push_back(char(SOCKS5_ATYP_IPV6));
        out.append(reinterpret_cast<const char*>(address.ipv6), 16);
    } else {
        out.push_back(char(SOCKS5_ATYP_IPV4));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(address.ipv4 >> shift));
    }
    out.push_back(char(address.port >> 8));
    out.push_back(char(address.port));
    return out;
}

Socks5UdpHeader::Parse Socks5UdpHeader::parse(const uint8_t* data, size_t size, Socks5Address& to, size_t& payloadAt) {
    if (size < 3 || data[0] != 0 || data[1] != 0) return Parse::MALFORMED;
    if (data[2] != 0) return Parse::FRAGMENT;
    const int length = readSocks5Address(data + 3, size - 3, to);
    if (length <= 0) return Parse::MALFORMED;
    for (char ch : to.name) {
        if (uint8_t(ch) <= ' ' || uint8_t(ch) >= 0x7f) return Parse::MALFORMED;
    }
    payloadAt = 3 + size_t(length);
    return Parse::OK;
}

std::string Socks5UdpHeader::make(const Socks5Address& from) { return std::string(3, '\0') + socks5AddressBytes(from); }

}  // namespace kv
