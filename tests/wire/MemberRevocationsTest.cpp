// The signed revocation list: its text form reads back to the same list,
// and any change to what was signed makes the signature fail.
#include "wire/MemberRevocations.hpp"

#include <gtest/gtest.h>

#include <string>

using kv::Identity;
using kv::MemberRevocations;

namespace {

const Identity& controller() {
    static const Identity id = [] {
        Identity i;
        i.generate();
        return i;
    }();
    return id;
}

constexpr uint64_t NWID = 0x0102030405000001ULL;

MemberRevocations signedList() {
    MemberRevocations r(NWID, {{0x00aabbccddULL, 0x190000000abULL}, {0x0011223344ULL, 5}});
    r.sign(controller());
    return r;
}

TEST(MemberRevocationsTest, TextFormReadsBackSortedAndVerifies) {
    const MemberRevocations r = signedList();
    const std::string text = r.toString();
    EXPECT_EQ(0u, text.find("0011223344:5,00aabbccdd:190000000ab;")) << text;
    MemberRevocations back;
    ASSERT_TRUE(back.fromString(NWID, text));
    EXPECT_TRUE(back.verify(controller()));
    EXPECT_EQ(5u, back.thresholdFor(0x0011223344ULL));
    EXPECT_EQ(0x190000000abULL, back.thresholdFor(0x00aabbccddULL));
    EXPECT_EQ(0u, back.thresholdFor(0x0011223345ULL));
}

TEST(MemberRevocationsTest, AnyChangeToTheSignedPartFailsAndMalformedTextIsNoList) {
    const std::string good = signedList().toString();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Row {
        const char* label;
        uint64_t nwid;
        std::string text;
        bool parses;
    } rows[] = {
        {"threshold raised", NWID, replaced(":5,", ":6,"), true},
        {"member changed", NWID, replaced("0011223344", "0011223345"), true},
        {"entry dropped", NWID, replaced("0011223344:5,", ""), true},
        {"read for another network", NWID + 1, good, true},
        {"signer changed", NWID, replaced(";" + controller().address().toString() + ";", ";0000000001;"), true},
        {"no signature", NWID, good.substr(0, good.rfind(';')), false},
        {"short signature", NWID, good.substr(0, good.size() - 2), false},
        {"address of 9 digits", NWID, replaced("0011223344:", "011223344:"), false},
        {"threshold not hex", NWID, replaced(":5,", ":x,"), false},
        {"empty", NWID, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        MemberRevocations back;
        EXPECT_EQ(r.parses, back.fromString(r.nwid, r.text));
        EXPECT_FALSE(back.verify(controller()));
        if (!r.parses) {
            EXPECT_TRUE(back.empty());
        }
    }
}

}  // namespace
