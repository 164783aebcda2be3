#ifndef KV_CORE_HASHTABLE_HPP
#define KV_CORE_HASHTABLE_HPP

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kv {

// Hash of a HashTable key. Integer keys (addresses, network ids, packet IDs)
// hash to themselves; any other key type either has a member
// `uint64_t hashCode() const` or specialises this template:
//   template <> struct HashTableHash<MyKey> {
//       uint64_t operator()(const MyKey& k) const noexcept;
//   };
template <typename K, typename = void>
struct HashTableHash {
    uint64_t operator()(const K& k) const { return uint64_t(k.hashCode()); }
};
template <typename K>
struct HashTableHash<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>> {
    uint64_t operator()(K k) const noexcept { return uint64_t(k); }
};

// Map with separate chaining. A key's bucket is its hash modulo the bucket
// count, which starts where the owner says and doubles, just before an
// insertion, whenever the entries have reached the bucket count. Iteration
// order is fixed: buckets in index order, each chain from its head, new
// entries at the head of their chain; owners wanting another order sort.
// Not thread-safe: the owner's mutex guards the table. Entries are separate
// allocations, so pointers to values stay valid until that entry is erased
// or the table cleared or destroyed (growth relinks, never moves, entries).
template <typename K, typename V>
class HashTable {
    struct Entry {
        template <typename... A>
        explicit Entry(const K& k, A&&... a) : key(k), value(std::forward<A>(a)...), next(nullptr) {}
        K key;
        V value;
        Entry* next;
    };

public:
    // initialBuckets of 0 is taken as 1. Throws std::bad_alloc.
    explicit HashTable(size_t initialBuckets = 32)
        : buckets_(new Entry*[initialBuckets ? initialBuckets : 1]()),
          bucketCount_(initialBuckets ? initialBuckets : 1),
          mask_(maskFor(bucketCount_)),
          size_(0) {}

    HashTable(const HashTable& other) : HashTable(other.bucketCount_) { copyEntriesFrom(other); }
    HashTable& operator=(const HashTable& other) {
        if (this != &other) {
            HashTable copy(other);
            swap(copy);
        }
        return *this;
    }
    ~HashTable() {
        clear();
        delete[] buckets_;
    }

    void swap(HashTable& o) noexcept {
        std::swap(buckets_, o.buckets_);
        std::swap(bucketCount_, o.bucketCount_);
        std::swap(mask_, o.mask_);
        std::swap(size_, o.size_);
    }

    // The value for key, or nullptr. Never allocates.
    V* get(const K& key) {
        for (Entry* e = buckets_[bucketOf(key)]; e; e = e->next)
            if (e->key == key) return &e->value;
        return nullptr;
    }
    const V* get(const K& key) const { return const_cast<HashTable*>(this)->get(key); }
    bool contains(const K& key) const { return get(key) != nullptr; }

    // Get-or-insert: a new entry holds a value-initialised V.
    V& operator[](const K& key) {
        if (V* v = get(key)) return *v;
        return insertNew(key)->value;
    }

    // Inserts or overwrites; returns the stored value.
    V& set(const K& key, const V& value) {
        if (V* v = get(key)) return *v = value;
        return insertNew(key, value)->value;
    }

    // Returns whether the key was present.
    bool erase(const K& key) {
        for (Entry** link = &buckets_[bucketOf(key)]; *link; link = &(*link)->next) {
            if ((*link)->key == key) {
                Entry* doomed = *link;
                *link = doomed->next;
                delete doomed;
                --size_;
                return true;
            }
        }
        return false;
    }

    // Erases every entry for which pred(key, value) holds, in one pass;
    // returns how many went. Used by the expiry sweeps.
    template <typename Pred>
    size_t eraseIf(Pred pred) {
        size_t erased = 0;
        for (size_t b = 0; b < bucketCount_; ++b) {
            for (Entry** link = &buckets_[b]; *link;) {
                Entry* e = *link;
                if (pred(static_cast<const K&>(e->key), e->value)) {
                    *link = e->next;
                    delete e;
                    ++erased;
                } else {
                    link = &e->next;
                }
            }
        }
        size_ -= erased;
        return erased;
    }

    // Frees every entry; the bucket count stays.
    void clear() {
        for (size_t b = 0; b < bucketCount_; ++b) {
            for (Entry* e = buckets_[b]; e;) {
                Entry* next = e->next;
                delete e;
                e = next;
            }
            buckets_[b] = nullptr;
        }
        size_ = 0;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t bucketCount() const noexcept { return bucketCount_; }

    // Walks the entries in table order. Inserting or erasing invalidates
    // it, with one exception: erasing the entry next() just returned.
    class Iterator {
    public:
        explicit Iterator(HashTable& table) noexcept : table_(&table), bucket_(0), next_(nullptr) {}
        bool next(K*& k, V*& v) noexcept {
            while (!next_) {
                if (bucket_ >= table_->bucketCount_) return false;
                next_ = table_->buckets_[bucket_++];
            }
            k = &next_->key;
            v = &next_->value;
            next_ = next_->next;
            return true;
        }

    private:
        HashTable* table_;
        size_t bucket_;
        Entry* next_;
    };

private:
    // A power-of-two count (every size the owners choose) selects by mask,
    // which gives the same bucket as the modulo without a division.
    static size_t maskFor(size_t count) noexcept { return (count & (count - 1)) == 0 ? count - 1 : 0; }
    size_t bucketFor(uint64_t h, size_t count, size_t mask) const noexcept {
        return mask ? size_t(h & mask) : size_t(h % count);
    }
    size_t bucketOf(const K& key) const { return bucketFor(HashTableHash<K>()(key), bucketCount_, mask_); }

    template <typename... A>
    Entry* insertNew(const K& key, A&&... value) {
        if (size_ >= bucketCount_) grow();
        Entry* e = new Entry(key, std::forward<A>(value)...);
        Entry*& head = buckets_[bucketOf(key)];
        e->next = head;
        head = e;
        ++size_;
        return e;
    }

    // If the larger array cannot be had, the table keeps its buckets and
    // only its chains get longer.
    void grow() noexcept {
        if (bucketCount_ > (size_t(-1) / sizeof(Entry*)) / 2) return;
        const size_t count = bucketCount_ * 2;
        Entry** fresh = new (std::nothrow) Entry*[count]();
        if (!fresh) return;
        const size_t mask = maskFor(count);
        for (size_t b = 0; b < bucketCount_; ++b) {
            for (Entry* e = buckets_[b]; e;) {
                Entry* next = e->next;
                Entry*& head = fresh[bucketFor(HashTableHash<K>()(e->key), count, mask)];
                e->next = head;
                head = e;
                e = next;
            }
        }
        delete[] buckets_;
        buckets_ = fresh;
        bucketCount_ = count;
        mask_ = mask;
    }

    // Same bucket count, same chain order. Caller is a fresh, empty table,
    // already fully constructed, so if an allocation throws its destructor
    // frees what was copied so far.
    void copyEntriesFrom(const HashTable& other) {
        for (size_t b = 0; b < other.bucketCount_; ++b) {
            Entry** tail = &buckets_[b];
            for (const Entry* e = other.buckets_[b]; e; e = e->next) {
                *tail = new Entry(e->key, e->value);
                tail = &(*tail)->next;
                ++size_;
            }
        }
    }

    Entry** buckets_;
    size_t bucketCount_;
    size_t mask_;
    size_t size_;
};

}  // namespace kv

#endif
