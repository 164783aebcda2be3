/*
 * Exercises a certificate made of qualifiers, each an id, a value and a maxDelta, kept in id
 * order, plus an optional signer with a 96-byte signature. The tests cover the agreement rule
 * between two certificates, signing and verifying, and the text and byte forms. The two parsers
 * differ: fromString keeps what it can read and does not throw on the malformed texts tried here,
 * while deserialize throws and leaves the certificate empty. Changing a qualifier voids the
 * signature, so sign has to come after the last putQualifier. Two identities, generated once and
 * shared, act as signer and as outsider.
 */
#include "core/CertificateOfMembership.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "core/Utils.hpp"

namespace kv {
namespace {

using Q = CertificateOfMembership::Qualifier;
using Com = CertificateOfMembership;

// Goes through putQualifier, so the list may be given in any order and a repeated id replaces the
// earlier entry.
Com make(std::initializer_list<Q> qs) {
    Com c;
    for (const Q& q : qs) c.putQualifier(q.id, q.value, q.maxDelta);
    return c;
}

// Writes the most significant byte first, so 1 becomes fifteen zeros and a 1, as the text form has
// it.
std::string hex64(uint64_t v) {
    uint8_t b[8];
    for (unsigned k = 0; k < 8; ++k) b[k] = uint8_t(v >> (56 - 8 * k));
    return Utils::toHex(b, 8);
}

// Keeps the given order and any duplicates, unlike make, so the parser tests can feed it lists
// that are unsorted or repeat an id.
std::string qualifierHex(std::initializer_list<Q> qs) {
    std::string s;
    for (const Q& q : qs) s += hex64(q.id) + hex64(q.value) + hex64(q.maxDelta);
    return s;
}

// One signer for the whole file: generating costs some tens of milliseconds.
const Identity& controller() {
    // A static local is initialised on first use and then kept, so tests that never sign do not
    // pay for the key.
    static const Identity id = [] {
        Identity i;
        i.generate();
        return i;
    }();
    return id;
}
// A second key pair, for checks that must fail because the key is not the signer's.
const Identity& stranger() {
    static const Identity id = [] {
        Identity i;
        i.generate();
        return i;
    }();
    return id;
}

TEST(CertificateOfMembershipTest, AgreementRuleIsOneSidedAndOverflowFree) {
    constexpr uint64_t MAX = ~uint64_t(0);
    struct Row {
        const char* label;
        Com mine;
        Com theirs;
        bool agrees;
    };
    // The rule asks whether theirs has every id of mine with a value no further away than my
    // maxDelta; extra ids of theirs and their maxDelta do not count. For mine {4, 10, 5}, 15 and 5
    // agree while 16 does not. The rows with 0 and MAX require the distance to be taken as larger
    // minus smaller, because a wrapped difference would be 1 and pass.
    const Row rows[] = {
        {"A agrees with B that has extra ids", make({{0, 100, 10}, {1, 7, 0}}),
         make({{0, 105, 10}, {1, 7, 0}, {9, 1, 1}}), true},
        {"B does not agree with A that lacks id 9", make({{0, 105, 10}, {1, 7, 0}, {9, 1, 1}}),
         make({{0, 100, 10}, {1, 7, 0}}), false},
        {"wide maxDelta accepts", make({{0, 105, 10}}), make({{0, 100, 3}}), true},
        {"narrow maxDelta refuses", make({{0, 100, 3}}), make({{0, 105, 10}}), false},
        {"match found past a leading extra id", make({{1, 5, 0}}), make({{0, 9, 0}, {1, 5, 0}}), true},
        {"distance equal to maxDelta", make({{4, 10, 5}}), make({{4, 15, 0}}), true},
        {"distance one above maxDelta", make({{4, 10, 5}}), make({{4, 16, 0}}), false},
        {"distance below, value smaller", make({{4, 10, 5}}), make({{4, 5, 0}}), true},
        {"0 vs max, delta 1: no wrap to 1", make({{3, 0, 1}}), make({{3, MAX, 0}}), false},
        {"max vs 0, delta 1: no wrap to 1", make({{3, MAX, 1}}), make({{3, 0, 0}}), false},
        {"0 vs max, delta max", make({{3, 0, MAX}}), make({{3, MAX, 0}}), true},
        {"0 vs max, delta max-1", make({{3, 0, MAX - 1}}), make({{3, MAX, 0}}), false},
        {"empty agrees with anything", Com(), make({{1, 1, 1}}), true},
        {"empty agrees with empty", Com(), Com(), true},
        {"anything but empty disagrees with empty", make({{1, 1, 1}}), Com(), false},
        {"ids all missing", make({{2, 1, 1}}), make({{1, 1, 1}, {3, 1, 1}}), false},
        {"later id of mine matched after skipping", make({{1, 1, 0}, {7, 4, 0}}),
         make({{1, 1, 0}, {3, 0, 0}, {5, 0, 0}, {7, 4, 0}}), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Only this direction is checked. The reverse may differ, as the first two rows show with
        // the same pair swapped.
        EXPECT_EQ(r.mine.isCompatibleWith(r.theirs), r.agrees);
    }
}

TEST(CertificateOfMembershipTest, PutQualifierKeepsIdOrderAndReplaces) {
    Com c = make({{5, 50, 0}, {1, 10, 0}, {3, 30, 0}});
    ASSERT_EQ(c.qualifierCount(), 3u);
    EXPECT_EQ(c.qualifiers()[0].id, 1u);
    EXPECT_EQ(c.qualifiers()[1].id, 3u);
    EXPECT_EQ(c.qualifiers()[2].id, 5u);
    // An id already present is overwritten in place, so the count stays at 3 and the order is
    // untouched.
    c.putQualifier(3, 33, 4);
    ASSERT_EQ(c.qualifierCount(), 3u);
    EXPECT_EQ(c.qualifiers()[1], (Q{3, 33, 4}));
    ASSERT_NE(c.findQualifier(5), nullptr);
    EXPECT_EQ(c.findQualifier(5)->value, 50u);
    EXPECT_EQ(c.findQualifier(4), nullptr);
}

TEST(CertificateOfMembershipTest, QualifierCountIsBoundedByTheSixteenBitField) {
    Com c;
    // Ids 0 to MAX_QUALIFIERS - 1 fill the list completely, so the next new id is the first that
    // must be refused.
    for (uint64_t id = 0; id < Com::MAX_QUALIFIERS; ++id) c.putQualifier(id, id, 0);
    EXPECT_THROW(c.putQualifier(Com::MAX_QUALIFIERS, 0, 0), std::length_error);
    c.putQualifier(7, 77, 1);  // replacing still works when full
    EXPECT_EQ(c.findQualifier(7)->value, 77u);
    EXPECT_EQ(c.qualifierCount(), Com::MAX_QUALIFIERS);
}

TEST(CertificateOfMembershipTest, SignVerifyAndPutQualifierVoidsTheSignature) {
    // Built the way a controller's certificate is: a timestamp with its window, a network id, and
    // the member's address.
    Com c = make({{0, 1000, 100}, {1, 0x8056c2e21c000001ULL, 0}, {2, controller().address().toInt(), 0}});
    EXPECT_FALSE(c.verify(controller())) << "unsigned";
    ASSERT_TRUE(c.sign(controller()));
    EXPECT_EQ(c.signedBy(), controller().address());
    EXPECT_TRUE(c.verify(controller()));
    // toString(false) leaves out the private key, so this is what a member holding only the public
    // half can check.
    EXPECT_TRUE(c.verify(Identity(controller().toString(false)))) << "public key suffices";
    EXPECT_FALSE(c.verify(stranger()));

    // Moving the value by one is enough to drop the signer, and the certificate can be signed
    // again afterwards.
    c.putQualifier(0, 1001, 100);
    EXPECT_FALSE(bool(c.signedBy()));
    EXPECT_FALSE(c.verify(controller()));
    ASSERT_TRUE(c.sign(controller()));
    EXPECT_TRUE(c.verify(controller()));

    // Signed by a key without its private half: refused and left unsigned.
    EXPECT_FALSE(c.sign(Identity(stranger().toString(false))));
    EXPECT_FALSE(bool(c.signedBy()));
    EXPECT_FALSE(c.verify(controller()));
}

TEST(CertificateOfMembershipTest, TamperedOrMisattributedCertificatesFailVerify) {
    Com c = make({{0, 1, 0}, {2, 42, 0}});
    ASSERT_TRUE(c.sign(controller()));
    Buffer<512> good;
    c.serialize(good);

    struct Row {
        const char* label;
        unsigned offset;  // byte to flip
    };
    // Offsets follow the byte form: type 1, count 2, 24 per qualifier, signer 5, then the
    // signature. With two qualifiers the signer starts at 3 + 48 = 51 and the signature at 56. 3 +
    // 24 + 15 = 42 is the last byte of the second qualifier's value, turning 42 into 43.
    const Row rows[] = {
        {"qualifier value", 3 + 24 + 15},
        {"qualifier id", 3 + 7},
        {"signer address", 3 + 48 + 4},
        {"signature R", 8 + 48 + 1},
        {"signature digest half", 8 + 48 + 95},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh copy for each row, so exactly one bit differs from the good certificate.
        Buffer<512> b = good;
        b[r.offset] ^= 0x01;
        Com t;
        try {
            t.deserialize(b, 0);
        } catch (const std::invalid_argument&) {
            continue;  // flipping an id may unsort the list; also a refusal
        }
        EXPECT_FALSE(t.verify(controller()));
    }
}

TEST(CertificateOfMembershipTest, TextForms) {
    Com unsignedOne = make({{1, 2, 3}});
    // An unsigned certificate prints ten zeros as its signer and ends there, with no signature
    // field.
    EXPECT_EQ(unsignedOne.toString(),
              "1:000000000000000100000000000000020000000000000003:0000000000");
    EXPECT_EQ(Com().toString(), "1::0000000000");

    Com signedOne = make({{0, 9, 1}, {2, 0x123, 0}});
    ASSERT_TRUE(signedOne.sign(controller()));
    const std::string text = signedOne.toString();
    // The leading "1:" is 2 characters, two qualifiers of 24 bytes are 96 hex digits, the signer
    // is 10 and the signature 192, with a colon before each of the last two.
    EXPECT_EQ(text.size(), 2 + 96u + 1 + 10 + 1 + 192);
    EXPECT_EQ(text.substr(2 + 96, 12), ":" + controller().address().toString() + ":");
    Com back;
    back.fromString(text);
    EXPECT_EQ(back, signedOne);
    EXPECT_TRUE(back.verify(controller()));

    Com empty;
    empty.fromString(Com().toString());
    EXPECT_EQ(empty, Com());
}

TEST(CertificateOfMembershipTest, LenientParser) {
    const std::string q12 = qualifierHex({{1, 2, 3}});
    const std::string signer = "0123456789";
    const std::string sig(192, 'a');
    struct Row {
        const char* label;
        std::string text;
        std::vector<Q> qualifiers;
        uint64_t signedBy;
    };
    // Qualifiers are read in groups of 48 digits and a shorter rest is dropped. The signer is
    // accepted only with exactly 5 bytes of address and 96 bytes of signature; otherwise the
    // qualifiers stay and the certificate counts as unsigned. A first field other than 1 yields an
    // empty certificate. The made-up signature of the signed rows is taken as it stands, because
    // parsing does not verify.
    const Row rows[] = {
        {"empty text", "", {}, 0},
        {"first field 2", "2:" + q12 + ":0000000000", {}, 0},
        {"first field 11", "11:" + q12, {}, 0},
        {"first field only", "1", {}, 0},
        {"no signer field", "1:" + q12, {{1, 2, 3}}, 0},
        {"incomplete rest ignored", "1:" + q12 + q12.substr(0, 40), {{1, 2, 3}}, 0},
        {"odd digit count", "1:" + q12 + "f", {{1, 2, 3}}, 0},
        {"sorted after parsing", "1:" + qualifierHex({{9, 1, 1}, {4, 2, 2}}), {{4, 2, 2}, {9, 1, 1}}, 0},
        {"same id reduced to one", "1:" + qualifierHex({{4, 1, 1}, {4, 1, 1}}), {{4, 1, 1}}, 0},
        {"signed", "1:" + q12 + ":" + signer + ":" + sig, {{1, 2, 3}}, 0x0123456789ULL},
        {"signer without signature", "1:" + q12 + ":" + signer, {{1, 2, 3}}, 0},
        {"signer with empty signature", "1:" + q12 + ":" + signer + ":", {{1, 2, 3}}, 0},
        {"signature one byte short", "1:" + q12 + ":" + signer + ":" + sig.substr(2), {{1, 2, 3}}, 0},
        {"signature one byte long", "1:" + q12 + ":" + signer + ":" + sig + "aa", {{1, 2, 3}}, 0},
        {"signer of 4 bytes", "1:" + q12 + ":" + signer.substr(2) + ":" + sig, {{1, 2, 3}}, 0},
        {"signer of 6 bytes", "1:" + q12 + ":" + signer + "00:" + sig, {{1, 2, 3}}, 0},
        {"empty signer field", "1:" + q12 + "::" + sig, {{1, 2, 3}}, 0},
        {"no qualifiers, signed", "1::" + signer + ":" + sig, {}, 0x0123456789ULL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Starts out signed and with an id that no row uses, so anything left over from before the
        // parse would show.
        Com c = make({{77, 7, 7}});
        ASSERT_TRUE(c.sign(controller()));
        c.fromString(r.text);  // must forget everything first
        EXPECT_EQ(c.qualifiers(), r.qualifiers);
        EXPECT_EQ(c.signedBy().toInt(), r.signedBy);
        if (r.signedBy) {
            EXPECT_EQ(Utils::toHex(c.signature(), 96), sig);
        }
    }
}

TEST(CertificateOfMembershipTest, ByteFormRoundTripsAtAnOffset) {
    // The second qualifier uses the highest id and a value with the top bit set, to catch a signed
    // or narrowed conversion.
    Com unsignedOne = make({{1, 2, 3}, {0xffffffffffffffffULL, 0x8000000000000000ULL, 1}});
    Com signedOne = unsignedOne;
    ASSERT_TRUE(signedOne.sign(controller()));
    for (const Com* c : {&unsignedOne, &signedOne}) {
        const bool isSigned = bool(c->signedBy());
        SCOPED_TRACE(isSigned);
        Buffer<512> b;
        // A leading foreign byte moves the certificate to offset 1, so code that assumes it starts
        // at 0 fails.
        b.append(uint8_t(0xee));
        c->serialize(b);
        // The fixed part is 1 + 2 + 5 = 8 bytes, and a signature adds 96 to make 104. The
        // signature is left out when there is no signer.
        const unsigned length = (isSigned ? 104u : 8u) + 24 * 2;
        ASSERT_EQ(b.size(), 1 + length);
        EXPECT_EQ(c->byteLength(), length);
        EXPECT_EQ(b[1], 1);
        EXPECT_EQ(b.at<uint16_t>(2), 2);
        EXPECT_EQ(b.at<uint64_t>(4), 1u);
        EXPECT_EQ(b.at<uint64_t>(4 + 24), 0xffffffffffffffffULL);
        EXPECT_EQ(Address::fromBuffer(b, 4 + 48), c->signedBy());

        Com back;
        // The return value is the number of bytes consumed, not the end position, so a caller adds
        // it to its offset to go on.
        EXPECT_EQ(back.deserialize(b, 1), length);
        EXPECT_EQ(back, *c);
        EXPECT_EQ(back.verify(controller()), isSigned);
    }
    Buffer<512> b;
    Com().serialize(b);
    EXPECT_EQ(b.size(), 8u);
}

TEST(CertificateOfMembershipTest, DeserializeErrorsLeaveItEmpty) {
    // Writes the byte form by hand, since putQualifier sorts and merges and could never produce
    // the unsorted or repeated ids needed here.
    auto encode = [](uint8_t type, std::initializer_list<uint64_t> ids, bool withSigner) {
        Buffer<512> b;
        b.append(type);
        b.append(uint16_t(ids.size()));
        for (uint64_t id : ids) {
            b.append(id);
            b.append(uint64_t(1));
            b.append(uint64_t(0));
        }
        // The five bytes of the signer: a zero byte, then 32 bits. All zero means unsigned, and
        // then no signature follows.
        b.append(uint8_t(0));
        b.append(uint32_t(withSigner ? 0x12345678u : 0u));
        if (withSigner)
            for (unsigned k = 0; k < 96; ++k) b.append(uint8_t(k));
        return b;
    };
    struct Row {
        const char* label;
        Buffer<512> bytes;
        const char* invalidArgument;  // null: std::out_of_range
    };
    const Row rows[] = {
        {"type 0", encode(0, {1}, false), "unknown certificate of membership type"},
        {"type 2", encode(2, {1}, false), "unknown certificate of membership type"},
        {"ids 5 then 3", encode(1, {5, 3}, false), "certificate qualifiers are not sorted"},
        {"ids 3, 5, 4", encode(1, {3, 5, 4}, false), "certificate qualifiers are not sorted"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Starts with content, so that empty() afterwards proves the failed read cleared it.
        Com c = make({{1, 1, 1}});
        try {
            c.deserialize(r.bytes, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.invalidArgument);
        }
        EXPECT_TRUE(c.empty());
    }

    // Cut at every length short of the whole: always Buffer's out_of_range.
    for (bool withSigner : {false, true}) {
        // Repeated ids pass here because only a falling order is refused. The text parser instead
        // reduces identical entries to one.
        const Buffer<512> whole = encode(1, {3, 3}, withSigner);
        Com c;
        EXPECT_EQ(c.deserialize(whole, 0), whole.size()) << "equal ids are accepted";
        EXPECT_EQ(c.qualifierCount(), 2u);
        EXPECT_EQ(c.signedBy().toInt(), withSigner ? 0x12345678u : 0u);
        for (unsigned cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(cut);
            Buffer<512> b = whole;
            // Shortens the size only. The missing bytes are still in the storage behind it, so the
            // reads have to respect the size to fail.
            b.setSize(cut);
            Com t = make({{1, 1, 1}});
            EXPECT_THROW(t.deserialize(b, 0), std::out_of_range);
            EXPECT_TRUE(t.empty());
            // A cut inside the signature comes after the signer was readable, and even then no
            // signer may remain.
            EXPECT_FALSE(bool(t.signedBy()));
        }
    }
}

TEST(CertificateOfMembershipTest, SerializeIntoAFullBufferAppendsNothing) {
    Com c = make({{1, 2, 3}});
    ASSERT_TRUE(c.sign(controller()));
    // The signed form takes 8 + 24 + 96 = 128 bytes and only 120 are free, so the first parts
    // would fit before the signature does not. The size must still be 10 afterwards, with no
    // partial certificate appended.
    Buffer<130> b;
    b.setSize(10);
    EXPECT_THROW(c.serialize(b), std::out_of_range);
    EXPECT_EQ(b.size(), 10u);
}

TEST(CertificateOfMembershipTest, EqualityIgnoresStaleSignatureBytesOfUnsignedCertificates) {
    Com a = make({{1, 2, 3}});
    Com b = a;
    ASSERT_TRUE(b.sign(controller()));
    EXPECT_NE(a, b);
    // Writes the same values again, so the qualifiers match those of a and only the signer is
    // dropped.
    b.putQualifier(1, 2, 3);  // unsigned again; its old signature bytes remain
    EXPECT_EQ(a, b);
    Com c = make({{1, 2, 4}});
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace kv
