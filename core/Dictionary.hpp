#ifndef KV_CORE_DICTIONARY_HPP
#define KV_CORE_DICTIONARY_HPP

#include <string>
#include <utility>
#include <vector>

namespace kv {

// Key=value text map that carries network configurations. Keys and values
// are arbitrary byte strings; entries stay sorted by key (byte-wise) and keys
// are unique. A plain value, not thread-safe.
//
// Text form: per entry in key order, escaped key, "=", escaped value, "\n".
// NUL, LF, CR, "=" and backslash are escaped as "\0", "\n", "\r", "\=" and
// "\\".
//
// Pointers and references returned into the dictionary stay valid only
// until the next insertion or erase.
class Dictionary {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Dictionary() = default;
    Dictionary(const char* text, unsigned length) { fromString(text, length); }
    explicit Dictionary(const std::string& text) { fromString(text); }

    // The value of key, or null.
    const std::string* find(const std::string& key) const;
    // The value of key, inserted empty first if missing.
    std::string& operator[](const std::string& key);
    // True if an entry was removed.
    bool erase(const std::string& key);

    bool contains(const std::string& key) const { return find(key) != nullptr; }
    std::string get(const std::string& key, const std::string& dflt = std::string()) const;

    std::string toString() const;
    // Replaces the contents with the text form read from at most length
    // bytes, stopping early at a NUL. Never fails: any byte string parses.
    // A key seen twice continues (appends to) its earlier value.
    void fromString(const char* text, unsigned length);
    void fromString(const std::string& text) { fromString(text.data(), unsigned(text.size())); }

    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    bool operator==(const Dictionary& o) const { return entries_ == o.entries_; }
    bool operator!=(const Dictionary& o) const { return entries_ != o.entries_; }

private:
    std::vector<Entry> entries_;
};

}  // namespace kv

#endif
