/*
 * Checks that a byte-string map and its text form agree. The helper parse() turns text into a map
 * and asMap() turns that map into a std::map, so the table-driven cases can compare contents
 * without relying on the tested class's own equality. The fixed cases settle how escapes,
 * separators, repeated keys and early ends are read. The random tests then run the class beside a
 * std::map, and send arbitrary bytes through printing and parsing. Each random test builds its own
 * generator from testSeed(), so its sequence does not depend on which other tests ran.
 */
#include "core/Dictionary.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

using kv::Dictionary;

namespace {

// Base 0 lets the variable be decimal, hex with 0x, or octal with a leading 0. Text that is not a
// number gives seed 0, not the default.
uint32_t testSeed() {
    const char* env = std::getenv("KV_TEST_SEED");
    return env ? uint32_t(std::strtoul(env, nullptr, 0)) : 20261220u;
}

// Parses from an exact-size heap copy, so reading one byte past `length`
// is visible to the address sanitizer.
Dictionary parse(const std::string& text) {
    // Empty text still gets one byte, the one case where the block is larger than the length
    // passed on.
    std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    Dictionary d;
    d.fromString(exact.get(), unsigned(text.size()));
    return d;
}

// std::map sorts its own entries, so a comparison made through this helper says nothing about the
// order in which d iterates. That needs a separate walk.
std::map<std::string, std::string> asMap(const Dictionary& d) {
    std::map<std::string, std::string> m;
    for (const auto& e : d) m.emplace(e.first, e.second);
    return m;
}

std::string randomBytes(std::mt19937& rng, unsigned maxLength) {
    // Weighted towards the bytes that need escaping.
    static const char special[] = {'\0', '\n', '\r', '=', '\\', 'n', 'r', '0'};
    // The length runs from 0 to maxLength inclusive, so empty keys and values turn up too.
    std::string s(rng() % (maxLength + 1), ' ');
    for (char& c : s) c = (rng() % 3 == 0) ? special[rng() % sizeof(special)] : char(rng());
    return s;
}

}  // namespace

TEST(DictionaryTest, ParsesTextForms) {
    using M = std::map<std::string, std::string>;
    struct Row {
        const char* label;
        std::string text;
        M expect;
    };
    // Repeated keys append: "k=1" then "k=2" adds "1" and then "2", giving "12". That is also why
    // a bare "k" after "k=v" leaves "v" alone, since it appends nothing. An unknown escape such as
    // \x yields the letter itself.
    const Row rows[] = {
        {"empty", "", {}},
        {"one line", "a=1\n", {{"a", "1"}}},
        {"no final newline", "a=1", {{"a", "1"}}},
        {"repeated key continues value", "k=1\nk=2\n", {{"k", "12"}}},
        {"flag without =", "flag", {{"flag", ""}}},
        {"flag line", "flag\nb=2\n", {{"flag", ""}, {"b", "2"}}},
        {"flag after value keeps value", "k=v\nk\n", {{"k", "v"}}},
        {"empty value", "a=\n", {{"a", ""}}},
        {"empty lines ignored", "\n\r\n\na=1\r\n\n\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"CR ends a line", "a=1\rb=2", {{"a", "1"}, {"b", "2"}}},
        {"second = dropped", "a=b=c==d", {{"a", "bcd"}}},
        {"escaped =", "a\\=b=c\\=d", {{"a=b", "c=d"}}},
        {"escapes", "k=\\n\\r\\0\\\\\\x", {{"k", std::string("\n\r\0\\x", 5)}}},
        {"escaped newline joins", "k=1\\\n2\n", {{"k", "1\n2"}}},
        {"escape in key", "\\0\\n=v", {{std::string("\0\n", 2), "v"}}},
        {"trailing backslash dropped", "k=v\\", {{"k", "v"}}},
        {"empty key", "=v\n", {{"", "v"}}},
        {"high bytes kept", "\xff\x80=\xfe\n", {{"\xff\x80", "\xfe"}}},
        {"spaces are data", " a = b \n", {{" a ", " b "}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(asMap(parse(r.text)), r.expect);
    }
}

TEST(DictionaryTest, ParsingStopsAtNulOrLength) {
    // The embedded NUL is at index 7 of 12 bytes. Leaving out the literal's own terminator means
    // only that inner NUL can stop the parse before "c=3".
    const char text[] = "a=1\nb=2\0c=3\n";
    Dictionary d(text, sizeof(text) - 1);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_FALSE(d.contains("c"));
    EXPECT_EQ(d.get("b"), "2");

    const std::string t = "a=12345\nb=2\n";
    // Four bytes are "a=12", so the length cuts through the value and the digits after it must not
    // be read.
    Dictionary cut = parse(t.substr(0, 4));
    EXPECT_EQ(asMap(cut), (std::map<std::string, std::string>{{"a", "12"}}));
    Dictionary d2 = parse(t);
    d2.fromString(nullptr, 0);
    EXPECT_TRUE(d2.empty());
}

TEST(DictionaryTest, FromStringReplacesEarlierContents) {
    Dictionary d = parse("old=1\nk=a\n");
    // Values join only within one parse. If the old contents survived, k would come out as "ab".
    d.fromString(std::string("k=b\n"));
    EXPECT_EQ(d.toString(), "k=b\n");
}

TEST(DictionaryTest, ToStringEscapesAndSortsByKey) {
    Dictionary d;
    d["b"] = "2";
    d["a"] = "x=y\nz\\w";
    d[std::string("n\0l", 3)] = "\r";
    d["\x80"] = "hi";
    // The byte 0x80 must sort after "n". Compared as signed char it would be negative and come
    // first.
    EXPECT_EQ(d.toString(), std::string("a=x\\=y\\nz\\\\w\nb=2\nn\\0l=\\r\n\x80=hi\n"));
    EXPECT_EQ(parse(d.toString()), d);
    EXPECT_EQ(Dictionary().toString(), "");
}

TEST(DictionaryTest, LookupInsertAndErase) {
    Dictionary d;
    EXPECT_EQ(d.find("a"), nullptr);
    EXPECT_EQ(d.get("a", "dflt"), "dflt");
    std::string& v = d["a"];
    EXPECT_EQ(v, "");
    EXPECT_EQ(d.size(), 1u);
    v = "1";
    ASSERT_NE(d.find("a"), nullptr);
    EXPECT_EQ(*d.find("a"), "1");
    d["a"] += "2";
    EXPECT_EQ(d.get("a", "dflt"), "12");
    EXPECT_EQ(d.size(), 1u);
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_TRUE(d.empty());
    d[""] = "empty key";
    EXPECT_TRUE(d.contains(""));
}

TEST(DictionaryTest, BehavesLikeAnOrderedMapUnderRandomOperations) {
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set KV_TEST_SEED to repeat)");
    std::mt19937 rng(seed);
    Dictionary d;
    std::map<std::string, std::string> model;
    for (int i = 0; i < 4000; ++i) {
        // Keys of at most two bytes repeat often enough for erase and find to hit present entries
        // as well as absent ones.
        const std::string key = randomBytes(rng, 2);
        switch (rng() % 4) {
            case 0:
            case 1: {
                const std::string v = randomBytes(rng, 4);
                // Appending covers both cases at once: an absent key starts empty, and a present
                // one keeps its earlier bytes.
                d[key] += v;
                model[key] += v;
                break;
            }
            case 2:
                ASSERT_EQ(d.erase(key), model.erase(key) == 1);
                break;
            default: {
                const std::string* found = d.find(key);
                auto it = model.find(key);
                ASSERT_EQ(found != nullptr, it != model.end());
                if (found) {
                    ASSERT_EQ(*found, it->second);
                }
            }
        }
        ASSERT_EQ(d.size(), model.size());
    }
    // Iteration is in byte-wise key order, as std::map orders std::string.
    ASSERT_EQ(asMap(d), model);
    // The sizes were found equal above, so the model iterator keeps step with d.
    auto it = model.begin();
    for (const auto& e : d) {
        ASSERT_EQ(e.first, it->first);
        ++it;
    }
}

TEST(DictionaryTest, TextRoundTripsArbitraryBytes) {
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; ++i) {
        Dictionary d;
        const unsigned n = rng() % 8;
        // A key drawn twice overwrites its earlier value, so d may hold fewer than n entries.
        for (unsigned k = 0; k < n; ++k) d[randomBytes(rng, 6)] = randomBytes(rng, 12);
        const std::string text = d.toString();
        // The text form never carries a raw NUL, so a C-string consumer
        // sees all of it.
        ASSERT_EQ(text.find('\0'), std::string::npos);
        ASSERT_EQ(parse(text), d) << text;
    }
}

TEST(DictionaryTest, ParseThenPrintIsAFixedPoint) {
    // Whatever bytes arrive, re-parsing the printed form gives the same map.
    const uint32_t seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        const std::string junk = randomBytes(rng, 40);
        // The first parse may lose bytes of the junk, such as a second = or an empty line, so the
        // comparison starts from its result and not from the input.
        const Dictionary first = parse(junk);
        const Dictionary second = parse(first.toString());
        ASSERT_EQ(second, first) << i;
        ASSERT_EQ(second.toString(), first.toString());
    }
}
