#include "core/Dictionary.hpp"

#include <algorithm>

namespace kv {

namespace {

bool keyLess(const Dictionary::Entry& e, const std::string& key) { return e.first < key; }

void appendEscaped(std::string& out, const std::string& s) {
    for (const char c : s) {
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '=': out += "\\="; break;
            case '\\': out += "\\\\"; break;
            default: out += c; break;
        }
    }
}

}  // namespace

// Entries are sorted, so a binary search finds the same entry a linear scan
// would, and inserting at the search position keeps the order.
const std::string* Dictionary::find(const std::string& key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
    return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
}

std::string& Dictionary::operator[](const std::string& key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
    if (it == entries_.end() || it->first != key) it = entries_.insert(it, Entry(key, std::string()));
    return it->second;
}

bool Dictionary::erase(const std::string& key) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
}

std::string Dictionary::get(const std::string& key, const std::string& dflt) const {
    const std::string* v = find(key);
    return v ? *v : dflt;
}

std::string Dictionary::toString() const {
    std::string out;
    for (const Entry& e : entries_) {
        appendEscaped(out, e.first);
        out += '=';
        appendEscaped(out, e.second);
        out += '\n';
    }
    return out;
}

void Dictionary::fromString(const char* text, unsigned length) {
    entries_.clear();
    std::string key;
    std::string* target = &key;  // key, or the value of the key being read
    bool escape = false;
    for (unsigned i = 0; text && i < length && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (escape) {
            escape = false;
            switch (c) {
                case 'r': *target += '\r'; break;
                case 'n': *target += '\n'; break;
                case '0': *target += '\0'; break;
                default: *target += c; break;
            }
        } else if (c == '\n' || c == '\r') {
            if (target == &key && !key.empty()) (*this)[key];
            key.clear();
            target = &key;
        } else if (c == '=') {
            // The value string lives in entries_; nothing is inserted while
            // it is the target, so the pointer stays valid.
            if (target == &key) target = &(*this)[key];
        } else if (c == '\\') {
            escape = true;
        } else {
            *target += c;
        }
    }
    if (target == &key && !key.empty()) (*this)[key];
}

}  // namespace kv
