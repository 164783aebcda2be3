#include "wire/MemberRevocations.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/Crypto25519.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

bool hexOnly(const std::string& s, size_t minLength, size_t maxLength) {
    return s.size() >= minLength && s.size() <= maxLength && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

MemberRevocations::MemberRevocations(uint64_t nwid, std::vector<Entry> entries)
    : nwid_(nwid), entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end());
}

std::string MemberRevocations::entriesText() const {
    std::string out;
    char b[48];
    for (const Entry& e : entries_) {
        std::snprintf(b, sizeof(b), "%s%.10llx:%llx", out.empty() ? "" : ",", static_cast<unsigned long long>(e.first),
                      static_cast<unsigned long long>(e.second));
        out += b;
    }
    return out;
}

std::string MemberRevocations::signedText() const {
    char b[40];
    std::snprintf(b, sizeof(b), "kv-revocations:%.16llx:", static_cast<unsigned long long>(nwid_));
    return b + entriesText();
}

std::string MemberRevocations::toString() const {
    char b[16];
    std::snprintf(b, sizeof(b), "%.10llx", static_cast<unsigned long long>(signedBy_.toInt()));
    return entriesText() + ";" + b + ";" + Utils::toHex(signature_.data(), unsigned(signature_.size()));
}

bool MemberRevocations::fromString(uint64_t nwid, const std::string& text) {
    *this = MemberRevocations();
    const size_t a = text.find(';');
    const size_t b = a == std::string::npos ? a : text.find(';', a + 1);
    if (b == std::string::npos) return false;
    const std::string list = text.substr(0, a), signer = text.substr(a + 1, b - a - 1), sig = text.substr(b + 1);
    if (!hexOnly(signer, 10, 10) || !hexOnly(sig, Crypto25519::SIGNATURE_LEN * 2, Crypto25519::SIGNATURE_LEN * 2))
        return false;
    std::vector<Entry> entries;
    for (const std::string& item : Utils::tokenize(list.c_str(), ",", nullptr, nullptr)) {
        const size_t colon = item.find(':');
        if (colon != 10 || !hexOnly(item.substr(0, 10), 10, 10) || !hexOnly(item.substr(11), 1, 16)) return false;
        entries.emplace_back(std::strtoull(item.substr(0, 10).c_str(), nullptr, 16),
                             std::strtoull(item.substr(11).c_str(), nullptr, 16));
    }
    MemberRevocations parsed(nwid, std::move(entries));
    parsed.signedBy_ = Address(std::strtoull(signer.c_str(), nullptr, 16));
    parsed.signature_ = Utils::fromHex(sig.c_str(), unsigned(sig.size()));
    *this = std::move(parsed);
    return true;
}

void MemberRevocations::sign(const Identity& controller) {
    const std::string text = signedText();
    const Identity::Signature s = controller.sign(text.data(), unsigned(text.size()));
    signature_.assign(reinterpret_cast<const char*>(s.data()), s.size());
    signedBy_ = controller.address();
}

bool MemberRevocations::verify(const Identity& controller) const {
    if (!signedBy_ || signedBy_ != controller.address() || signature_.size() != Crypto25519::SIGNATURE_LEN) return false;
    const std::string text = signedText();
    return controller.verify(text.data(), unsigned(text.size()), signature_.data(), unsigned(signature_.size()));
}

uint64_t MemberRevocations::thresholdFor(uint64_t member) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry(member, 0));
    return (it != entries_.end() && it->first == member) ? it->second : 0;
}

}  // namespace kv
