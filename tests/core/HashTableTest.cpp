/*
 * Checks a chained hash table for contents, iteration order, growth and ownership of its values.
 * The main test applies each random operation to three things in step: the table, a std::map that
 * knows the right contents, and LayoutModel, which predicts the exact chain order and bucket
 * count. Iteration order is thus treated as part of the table's contract, so a change to where
 * entries are linked, or to the order in which growth moves them, fails here even if lookups still
 * work. The remaining tests pin single rules with small cases that can be followed by hand.
 */
#include "core/HashTable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kv {

// A key type with its own hash member; every key lands in a few buckets so
// chains get long.
struct NamedKey {
    std::string name;
    // The hash is just the length, so "ab", "cd" and "gh" all collide and only operator== can tell
    // them apart.
    uint64_t hashCode() const { return name.size(); }
    bool operator==(const NamedKey& o) const { return name == o.name; }
};

// A key type hashed by a specialisation instead.
struct PairKey {
    uint32_t a, b;
    bool operator==(const PairKey& o) const { return a == o.a && b == o.b; }
};
template <>
struct HashTableHash<PairKey> {
    // One field fills the high half and the other the low half, so different pairs never share a
    // 64-bit hash: {1, 2} gives 0x100000002 and {2, 1} gives 0x200000001.
    uint64_t operator()(const PairKey& k) const noexcept { return (uint64_t(k.a) << 32) ^ k.b; }
};

namespace {

using Table = HashTable<uint64_t, uint64_t>;

// Lists keys as the iterator meets them, which the callers compare with bucket 0 upwards, each
// chain from its head.
std::vector<uint64_t> keysInOrder(Table& t) {
    std::vector<uint64_t> keys;
    Table::Iterator it(t);
    uint64_t* k;
    uint64_t* v;
    while (it.next(k, v)) keys.push_back(*k);
    return keys;
}

// Slow, obvious model of the table's layout: each chain a deque whose front
// is the head, grown by the documented rehash.
class LayoutModel {
public:
    // Needs at least one bucket, because insert() and erase() take the key modulo the chain count.
    explicit LayoutModel(size_t buckets) : chains_(buckets) {}
    // The key must be absent. Nothing here looks for duplicates, so callers ask the std::map
    // first.
    void insert(uint64_t key) {
        // Growth comes before the new key is placed, so that key is put by the doubled count and
        // ends up ahead of any rehashed keys in its chain.
        if (size_ >= chains_.size()) {
            std::vector<std::deque<uint64_t>> grown(chains_.size() * 2);
            // Old chains are walked from the head and each key is pushed on a new head, so keys
            // that stay together come out reversed. From 4 to 8 buckets, the chain 13 9 5 1
            // becomes 1 9 in bucket 1 and 5 13 in bucket 5.
            for (auto& chain : chains_)
                for (uint64_t k : chain) grown[k % grown.size()].push_front(k);
            chains_.swap(grown);
        }
        chains_[key % chains_.size()].push_front(key);
        ++size_;
    }
    // The other keys keep their order and the bucket count never shrinks. An absent key changes
    // nothing.
    void erase(uint64_t key) {
        auto& chain = chains_[key % chains_.size()];
        for (auto it = chain.begin(); it != chain.end(); ++it) {
            if (*it == key) {
                // Erasing invalidates the iterator, so the loop has to end here.
                chain.erase(it);
                --size_;
                return;
            }
        }
    }
    std::vector<uint64_t> order() const {
        std::vector<uint64_t> keys;
        for (const auto& chain : chains_) keys.insert(keys.end(), chain.begin(), chain.end());
        return keys;
    }
    size_t bucketCount() const { return chains_.size(); }

private:
    std::vector<std::deque<uint64_t>> chains_;
    size_t size_ = 0;
};

// As the seed is parsed with base 0, 0x-prefixed hex works as well as decimal.
uint64_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    return env ? std::strtoull(env, nullptr, 0) : 20261220;
}

// Random operations against std::map (contents) and the layout model
// (iteration order, bucket count). Small key range for hits and erases,
// plus full 64-bit keys.
TEST(HashTableTest, MatchesMapAndLayoutModelOverRandomOperations) {
    const uint64_t seed = testSeed();
    // One bucket forces growth at the second insert, and 3 gives counts that are not powers of two
    // (3, 6, 12), where masking the hash instead of taking a remainder would show.
    const size_t initialBuckets[] = {1, 3, 4, 8, 32};
    for (size_t initial : initialBuckets) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (KV_TEST_SEED overrides), initial buckets " +
                     std::to_string(initial));
        // Mixing in the bucket count gives each size its own sequence while one seed still repeats
        // them all.
        std::mt19937_64 rng(seed ^ initial);
        Table table(initial);
        std::map<uint64_t, uint64_t> map;
        LayoutModel model(initial);
        for (int step = 0; step < 4000; ++step) {
            const uint64_t key = (rng() % 4 == 0) ? rng() : rng() % 300;
            const uint64_t value = rng();
            switch (rng() % 5) {
                case 0: {  // get-or-insert
                    // The model has to be told before map[key] runs below, since that creates the
                    // entry and would make the key look present.
                    if (!map.count(key)) model.insert(key);
                    uint64_t& slot = table[key];
                    EXPECT_EQ(map[key], slot);  // a new entry starts at zero
                    slot = value;
                    map[key] = value;
                    break;
                }
                case 1:
                    if (!map.count(key)) model.insert(key);
                    // set() hands back the stored value, both for a new key and for one it
                    // overwrites.
                    EXPECT_EQ(value, table.set(key, value));
                    map[key] = value;
                    break;
                case 2: {
                    const bool present = map.erase(key) != 0;
                    if (present) model.erase(key);
                    EXPECT_EQ(present, table.erase(key));
                    break;
                }
                // Two of the five outcomes land here, so lookups are about 40 percent of the
                // steps.
                default: {
                    const uint64_t* got = table.get(key);
                    auto it = map.find(key);
                    ASSERT_EQ(it != map.end(), got != nullptr) << "step " << step << " key " << key;
                    if (got) {
                        EXPECT_EQ(it->second, *got);
                    }
                }
            }
            ASSERT_EQ(map.size(), table.size()) << "step " << step;
            // Comparing the order walks the whole table, so it is done once in 97 steps, while the
            // size is checked after each one.
            if (step % 97 == 0) {
                ASSERT_EQ(model.order(), keysInOrder(table)) << "step " << step;
                ASSERT_EQ(model.bucketCount(), table.bucketCount()) << "step " << step;
            }
        }
        // Filling the map through emplace exposes a key returned twice, which comparing the
        // finished maps would hide.
        std::map<uint64_t, uint64_t> walked;
        Table::Iterator it(table);
        uint64_t* k;
        uint64_t* v;
        while (it.next(k, v)) EXPECT_TRUE(walked.emplace(*k, *v).second) << "key seen twice: " << *k;
        EXPECT_EQ(map, walked);
        EXPECT_EQ(model.order(), keysInOrder(table));
    }
}

TEST(HashTableTest, GrowthRehashesOldChainsFromHeadOntoNewHeads) {
    Table t(4);
    // All four keys are 1 modulo 4, and each new one goes to the head of its chain.
    for (uint64_t k : {1, 5, 9, 13}) t[k] = k;  // one chain: 13 9 5 1
    EXPECT_EQ((std::vector<uint64_t>{13, 9, 5, 1}), keysInOrder(t));
    EXPECT_EQ(4u, t.bucketCount());
    t[2] = 2;  // 4 entries in 4 buckets: doubles first, then inserts
    EXPECT_EQ(8u, t.bucketCount());
    // 13 -> [5], 9 -> [1], 5 -> [5] ahead of 13, 1 -> [1] ahead of 9; then 2.
    EXPECT_EQ((std::vector<uint64_t>{1, 9, 2, 5, 13}), keysInOrder(t));
}

TEST(HashTableTest, DoublesOnlyWhenEntriesReachBucketsOnInsert) {
    struct Row {
        size_t initial;
        size_t inserts;
        size_t expectedBuckets;
    };
    // With 4 buckets the fifth insert doubles to 8 and the ninth to 16. A table asked for 0
    // buckets behaves as if given 1.
    const Row rows[] = {{4, 4, 4}, {4, 5, 8}, {4, 8, 8}, {4, 9, 16}, {3, 3, 3}, {3, 4, 6}, {1, 2, 2}, {0, 1, 1}, {0, 2, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.initial << " buckets, " << row.inserts << " inserts");
        Table t(row.initial);
        for (uint64_t k = 0; k < row.inserts; ++k) t.set(k, k);
        EXPECT_EQ(row.expectedBuckets, t.bucketCount());
        // Rewriting present keys when full never grows.
        for (uint64_t k = 0; k < row.inserts; ++k) t[k] += 1;
        EXPECT_EQ(row.expectedBuckets, t.bucketCount());
        EXPECT_EQ(row.inserts, t.size());
    }
}

TEST(HashTableTest, IteratorToleratesErasingTheEntryJustReturned) {
    Table t(8);
    for (uint64_t k = 0; k < 100; ++k) t[k] = k * 10;
    Table::Iterator it(t);
    uint64_t* k;
    uint64_t* v;
    size_t visited = 0;
    while (it.next(k, v)) {
        ++visited;
        // After this erase neither k nor v is read again until next() has set them.
        if (*k % 2 == 0) t.erase(*k);
    }
    EXPECT_EQ(100u, visited);
    EXPECT_EQ(50u, t.size());
    for (uint64_t key = 0; key < 100; ++key) EXPECT_EQ(key % 2 == 1, t.get(key) != nullptr) << key;
}

TEST(HashTableTest, EraseIfRemovesExactlyTheMatchesAndKeepsTheOrderOfTheRest) {
    // Chains of several entries (97 keys in 8 buckets before growth, then
    // colliding keys) so unlinking at a chain's head, middle and tail all occur.
    std::mt19937_64 rng(20261220);
    Table t(8);
    // Values are 0 to 4, so about one entry in five matches the predicate. Keys can repeat, which
    // is why the size is read back from the table below instead of taken as 97.
    for (int i = 0; i < 97; ++i) t[rng() % 1000] = rng() % 5;
    std::vector<uint64_t> survivorsInOrder;
    {
        Table::Iterator it(t);
        uint64_t* k;
        uint64_t* v;
        while (it.next(k, v))
            if (*v != 0) survivorsInOrder.push_back(*k);
    }
    const size_t before = t.size();
    const size_t erased = t.eraseIf([](const uint64_t&, uint64_t v) { return v == 0; });
    EXPECT_EQ(before - survivorsInOrder.size(), erased);
    EXPECT_EQ(survivorsInOrder.size(), t.size());
    std::vector<uint64_t> after;
    Table::Iterator it(t);
    uint64_t* k;
    uint64_t* v;
    while (it.next(k, v)) after.push_back(*k);
    EXPECT_EQ(survivorsInOrder, after);
    // A second pass finds nothing left to remove and must report 0.
    EXPECT_EQ(0u, t.eraseIf([](const uint64_t&, uint64_t v) { return v == 0; }));
    const size_t remaining = t.size();
    EXPECT_EQ(remaining, t.eraseIf([](const uint64_t&, uint64_t) { return true; }));
    EXPECT_TRUE(t.empty());
}

TEST(HashTableTest, ValuesStayPutAcrossGrowth) {
    Table t(2);
    uint64_t* first = &t[7];
    *first = 77;
    // Ending with 101 entries takes the table from 2 buckets to 128 in six doublings. The pointer
    // taken before them must still be the address of key 7's value, so growth may relink entries
    // but not move them.
    for (uint64_t k = 100; k < 200; ++k) t[k] = k;
    EXPECT_EQ(first, t.get(7));
    EXPECT_EQ(77u, *first);
}

TEST(HashTableTest, CompositeKeysUseHashCodeOrSpecialisation) {
    HashTable<NamedKey, int> named(4);
    const char* names[] = {"ab", "cd", "ef", "abc", "x", "gh", "ij"};
    for (int i = 0; i < 7; ++i) named[NamedKey{names[i]}] = i;
    EXPECT_EQ(7u, named.size());
    for (int i = 0; i < 7; ++i) {
        const int* v = named.get(NamedKey{names[i]});
        ASSERT_NE(nullptr, v) << names[i];
        EXPECT_EQ(i, *v);
    }
    EXPECT_EQ(nullptr, named.get(NamedKey{"zz"}));  // same chain as "ab", absent
    EXPECT_TRUE(named.erase(NamedKey{"cd"}));
    EXPECT_FALSE(named.erase(NamedKey{"cd"}));
    // "gh" shares its hash with the erased "cd", so finding it shows that the chain was joined up
    // again around the gap.
    EXPECT_EQ(5, *named.get(NamedKey{"gh"}));

    HashTable<PairKey, int> pairs(8);
    pairs[PairKey{1, 2}] = 12;
    pairs[PairKey{2, 1}] = 21;
    EXPECT_EQ(12, *pairs.get(PairKey{1, 2}));
    EXPECT_EQ(21, *pairs.get(PairKey{2, 1}));
    EXPECT_EQ(nullptr, pairs.get(PairKey{1, 1}));
}

TEST(HashTableTest, CopyIsDeepAndKeepsOrder) {
    Table a(4);
    for (uint64_t k = 0; k < 40; k += 3) a[k] = k + 1;
    Table b(a);
    // Assignment goes to a table that already holds an entry, to show that the old contents are
    // replaced and not merged.
    Table c(16);
    c[999] = 1;
    c = a;
    EXPECT_EQ(keysInOrder(a), keysInOrder(b));
    EXPECT_EQ(keysInOrder(a), keysInOrder(c));
    EXPECT_EQ(a.bucketCount(), c.bucketCount());
    // The source is changed only after both copies exist. Key 0 must still read 1 and key 3 must
    // still read 4 in them.
    a[0] = 555;
    a.erase(3);
    EXPECT_EQ(1u, *b.get(0));
    EXPECT_EQ(4u, *c.get(3));
    EXPECT_EQ(nullptr, c.get(999));
}

TEST(HashTableTest, EraseClearAndDestructionReleaseValues) {
    auto held = std::make_shared<int>(1);
    {
        HashTable<uint64_t, std::shared_ptr<int>> t(4);
        for (uint64_t k = 0; k < 10; ++k) t[k] = held;
        // One reference is held here and ten by the table, so use_count() shows exactly how many
        // values have been released.
        EXPECT_EQ(11, held.use_count());
        t.erase(3);
        EXPECT_EQ(10, held.use_count());
        const size_t buckets = t.bucketCount();
        t.clear();
        EXPECT_EQ(1, held.use_count());
        EXPECT_EQ(0u, t.size());
        EXPECT_EQ(buckets, t.bucketCount());
        EXPECT_EQ(nullptr, t.get(4));
        // Two entries are put back so that the destructor has something to release. Otherwise
        // clear() alone would account for the final count of 1.
        t[4] = held;
        t[5] = held;
    }
    EXPECT_EQ(1, held.use_count());
}

}  // namespace
}  // namespace kv
