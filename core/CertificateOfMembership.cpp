/*
 * Keeps a certificate's qualifiers in one vector ordered by id and moves it between memory, bytes
 * and text. The same big-endian bytes from writeQualifiers feed signing, verification and the text
 * form, so the vector's order decides what a signature covers. Lookup and comparison rely on that
 * order, and each way in upholds it: insertion finds its place, byte input that descends is
 * refused, and text input is sorted last. The signer address doubles as the signed flag: while it
 * is zero, the signature bytes carry no meaning.
 */
#include "core/CertificateOfMembership.hpp"

#include <algorithm>

#include "core/ByteOrder.hpp"
#include "core/Identity.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

// One ':'-separated field starting at *p (empty fields count); advances *p
// past the separator. Returns false when no field starts at *p because the
// text ended before it.
bool nextField(const char** p, bool* atEnd, std::string* field) {
    // The flag lets a trailing empty field count once: "1:" yields "1", then an empty field, then
    // false.
    if (*atEnd) return false;
    const char* start = *p;
    const char* q = start;
    while (*q && *q != ':') ++q;
    field->assign(start, size_t(q - start));
    if (*q == ':')
        *p = q + 1;
    else
        *atEnd = true;
    return true;
}

// One qualifier of the byte form: id, value, maxDelta.
CertificateOfMembership::Qualifier loadQualifier(const uint8_t* in) noexcept {
    return {ByteOrder::loadBe64(in), ByteOrder::loadBe64(in + 8), ByteOrder::loadBe64(in + 16)};
}

// Clamps instead of casting alone, since a size of 2^32 + 2 would otherwise wrap to 2.
unsigned hexLength(const std::string& s) { return s.size() > 0xffffffffu ? 0xffffffffu : unsigned(s.size()); }

}  // namespace

void CertificateOfMembership::clear() noexcept {
    qualifiers_.clear();
    signedBy_ = Address();
    std::memset(signature_, 0, sizeof(signature_));
}

void CertificateOfMembership::putQualifier(uint64_t id, uint64_t value, uint64_t maxDelta) {
    // The signature covers the qualifier bytes, so a change to them voids it; dropping the signer
    // is enough.
    signedBy_ = Address();
    auto it = std::lower_bound(qualifiers_.begin(), qualifiers_.end(), id,
                               [](const Qualifier& q, uint64_t key) { return q.id < key; });
    if (it != qualifiers_.end() && it->id == id) {
        it->value = value;
        it->maxDelta = maxDelta;
        return;
    }
    // Checked after the replace path, so a full certificate can still change an id it already
    // holds.
    if (qualifiers_.size() >= MAX_QUALIFIERS) throw std::length_error("too many certificate qualifiers");
    qualifiers_.insert(it, Qualifier{id, value, maxDelta});
}

void CertificateOfMembership::writeQualifiers(uint8_t* out) const noexcept {
    for (const Qualifier& q : qualifiers_) {
        ByteOrder::storeBe64(out, q.id);
        ByteOrder::storeBe64(out + 8, q.value);
        ByteOrder::storeBe64(out + 16, q.maxDelta);
        out += QUALIFIER_LEN;
    }
}

void CertificateOfMembership::readQualifiers(const uint8_t* in, unsigned n) {
    std::vector<Qualifier> qs;
    qs.reserve(n);
    for (unsigned k = 0; k < n; ++k, in += QUALIFIER_LEN) {
        const Qualifier q = loadQualifier(in);
        // Equal ids pass: only a descending pair breaks the ordered walk.
        if (!qs.empty() && q.id < qs.back().id)
            throw std::invalid_argument("certificate qualifiers are not sorted");
        qs.push_back(q);
    }
    // Replaced only once the whole input has passed, so a throw above leaves the old list in
    // place.
    qualifiers_ = std::move(qs);
}

bool CertificateOfMembership::sign(const Identity& with) {
    if (!with.hasPrivateKey()) {
        // An earlier signature is dropped too, so a failed call cannot leave the certificate
        // looking signed.
        signedBy_ = Address();
        return false;
    }
    std::vector<uint8_t> message(QUALIFIER_LEN * qualifiers_.size());
    writeQualifiers(message.data());
    const Identity::Signature sig = with.sign(message.data(), unsigned(message.size()));
    std::memcpy(signature_, sig.data(), sizeof(signature_));
    signedBy_ = with.address();
    return true;
}

bool CertificateOfMembership::verify(const Identity& signer) const {
    if (!signedBy_ || signedBy_ != signer.address()) return false;
    std::vector<uint8_t> message(QUALIFIER_LEN * qualifiers_.size());
    writeQualifiers(message.data());
    return signer.verify(message.data(), unsigned(message.size()), signature_, sizeof(signature_));
}

bool CertificateOfMembership::isCompatibleWith(const CertificateOfMembership& other) const noexcept {
    const std::vector<Qualifier>& theirs = other.qualifiers_;
    // j never moves back: both lists ascend by id, so entries skipped for one id are below the
    // next one too. This makes the walk linear in the two sizes.
    size_t j = 0;
    for (const Qualifier& mine : qualifiers_) {
        while (j < theirs.size() && theirs[j].id != mine.id) ++j;
        if (j == theirs.size()) return false;
        const uint64_t a = mine.value, b = theirs[j].value;
        const uint64_t distance = a > b ? a - b : b - a;  // never wraps
        // The limit is inclusive and comes from this side alone: with 100 here, 130 there and
        // maxDelta 30 the pair agrees, with 131 it does not.
        if (distance > mine.maxDelta) return false;
    }
    return true;
}

std::string CertificateOfMembership::toString() const {
    std::vector<uint8_t> bytes(QUALIFIER_LEN * qualifiers_.size());
    writeQualifiers(bytes.data());
    std::string s = "1:";
    s += Utils::toHex(bytes.data(), unsigned(bytes.size()));
    s += ':';
    s += signedBy_.toString();
    if (signedBy_) {
        s += ':';
        s += Utils::toHex(signature_, sizeof(signature_));
    }
    return s;
}

void CertificateOfMembership::fromString(const char* text) {
    clear();
    if (!text) return;
    const char* p = text;
    bool atEnd = false;
    std::string field;

    if (!nextField(&p, &atEnd, &field) || field != "1") return;

    if (!nextField(&p, &atEnd, &field)) return;
    {
        std::vector<uint8_t> bytes(field.size() / 2);
        const unsigned n = Utils::fromHex(field.c_str(), hexLength(field), bytes.data(), unsigned(bytes.size()));
        // Whole qualifiers only: 50 decoded bytes give 50 / 24 = 2, and the last 2 bytes are
        // dropped.
        const unsigned count = std::min(n / QUALIFIER_LEN, MAX_QUALIFIERS);
        qualifiers_.reserve(count);
        for (unsigned k = 0; k < count; ++k) {
            const uint8_t* q = bytes.data() + QUALIFIER_LEN * k;
            qualifiers_.push_back(loadQualifier(q));
        }
    }

    if (nextField(&p, &atEnd, &field) && !field.empty()) {
        // One byte of room beyond the 5, so a longer field is seen as wrong.
        uint8_t a[Address::LENGTH + 1];
        if (Utils::fromHex(field.c_str(), hexLength(field), a, sizeof(a)) == Address::LENGTH)
            signedBy_ = Address::fromBytes(a);
    }
    if (signedBy_) {
        uint8_t sig[Crypto25519::SIGNATURE_LEN + 1];
        // A missing or wrong-length signature undoes the signer just read, while the qualifiers
        // stay.
        if (nextField(&p, &atEnd, &field) &&
            Utils::fromHex(field.c_str(), hexLength(field), sig, sizeof(sig)) == Crypto25519::SIGNATURE_LEN)
            std::memcpy(signature_, sig, sizeof(signature_));
        else
            signedBy_ = Address();
    }

    // Stable, so of equal ids the first in the text comes first and is the one unique keeps:
    // values 10 then 20 under id 5 leave 10.
    std::stable_sort(qualifiers_.begin(), qualifiers_.end(),
                     [](const Qualifier& x, const Qualifier& y) { return x.id < y.id; });
    qualifiers_.erase(std::unique(qualifiers_.begin(), qualifiers_.end(),
                                  [](const Qualifier& x, const Qualifier& y) { return x.id == y.id; }),
                      qualifiers_.end());
}

const CertificateOfMembership::Qualifier* CertificateOfMembership::findQualifier(uint64_t id) const noexcept {
    auto it = std::lower_bound(qualifiers_.begin(), qualifiers_.end(), id,
                               [](const Qualifier& q, uint64_t key) { return q.id < key; });
    return (it != qualifiers_.end() && it->id == id) ? &*it : nullptr;
}

bool CertificateOfMembership::operator==(const CertificateOfMembership& o) const noexcept {
    if (signedBy_ != o.signedBy_ || qualifiers_ != o.qualifiers_) return false;
    // Leftover signature bytes are ignored when unsigned, because dropping the signer does not
    // erase them.
    return !signedBy_ || std::memcmp(signature_, o.signature_, sizeof(signature_)) == 0;
}

}  // namespace kv
