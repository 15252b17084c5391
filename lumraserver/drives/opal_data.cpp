/*
 * Turns trees of Opal tokens into bytes and back: atoms are the leaves, and lists, named values
 * and method calls hold them. Encoding measures the whole element first and returns 0 without
 * writing when the room is too small. Decoding picks the element type by its first byte, recursing
 * through decode_element, and returns the bytes consumed, so a parent knows where its next child
 * starts. A container cut short still returns a nonzero count and keeps what it had read, so the
 * count alone doesn't prove that an element is whole.
 */
#include "opal_data.h"

#include <cstring>

#include <openssl/crypto.h>

using namespace opal_token;

namespace {

// An element that starts at buffer: a list, a name pair or an atom.
std::unique_ptr<COpalData> decode_element(const uint8_t* buffer, size_t length, size_t& used);

// The lists and named values being decoded on this thread, the one entered counted.
class Nesting {
  public:
    // Counting in the constructor and destructor keeps the depth right on every early return of
    // the decoders.
    Nesting() { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool too_deep() const { return depth_ > kOpalMaxNesting; }

  private:
    // Per thread, so that decodes running in parallel don't use up each other's depth.
    static thread_local size_t depth_;
};
thread_local size_t Nesting::depth_ = 0;

}  // namespace

// ---- atoms -------------------------------------------------------------------------------

COpalDataAtom COpalDataAtom::uid(const std::array<uint8_t, 8>& bytes) {
    return COpalDataAtom::bytes(bytes.data(), bytes.size());
}

// The header records kind and length: 8 bytes give 0xA8, the one-byte form, while 16 give 0xD010,
// which encode() writes as 0xD0 and a length byte. Empty or oversized input returns the atom
// before any header is set.
COpalDataAtom COpalDataAtom::bytes(const uint8_t* data, size_t n) {
    COpalDataAtom atom;
    if (n == 0 || n > kMaxData) return atom;
    atom.header = n < 16 ? static_cast<uint16_t>(0xA0 + n) : static_cast<uint16_t>(0xD000 + n);
    std::memcpy(atom.data_.data(), data, n);
    atom.data_len = n;
    return atom;
}

COpalDataAtom COpalDataAtom::uint8(uint8_t value) {
    COpalDataAtom atom;
    atom.header = 0x81;
    atom.data_[0] = value;
    atom.data_len = 1;
    return atom;
}

// Integers are stored low byte first but encoded high byte first: 0x01020304 is held as 04 03 02
// 01 and goes out as 84 01 02 03 04. A small value keeps all four bytes, since only header 0x81 is
// shortened to a tiny atom.
COpalDataAtom COpalDataAtom::uint32(uint32_t value) {
    COpalDataAtom atom;
    atom.header = 0x84;
    for (int i = 0; i < 4; ++i) atom.data_[i] = static_cast<uint8_t>(value >> (8 * i));
    atom.data_len = 4;
    return atom;
}

// Bytes past the eighth are ignored, because shifting a 64-bit value that far would be undefined.
uint64_t COpalDataAtom::value() const {
    uint64_t v = 0;
    for (size_t i = 0; i < data_len && i < 8; ++i) v |= uint64_t{data_[i]} << (8 * i);
    return v;
}

// Must agree with the form encode() picks: uint8(63) takes the single byte 3F, uint8(64) takes
// two, 81 40.
size_t COpalDataAtom::encoded_size() const {
    if (empty()) return 0;
    if ((header & 0xFF00) == 0xD000) return 2 + data_len;
    // An integer below 64 is a tiny atom.
    if (header == 0x81 && data_[0] < 64) return 1;
    return 1 + data_len;
}

size_t COpalDataAtom::encode(uint8_t* buffer, size_t room) const {
    const size_t n = encoded_size();
    if (n == 0 || n > room) return 0;
    if ((header & 0xFF00) == 0xD000) {
        buffer[0] = 0xD0;
        buffer[1] = static_cast<uint8_t>(data_len);
        std::memcpy(buffer + 2, data_.data(), data_len);
    } else if (n == 1) {
        buffer[0] = data_[0];
    } else {
        buffer[0] = static_cast<uint8_t>(header);
        if (is_integer()) {
            for (size_t i = 0; i < data_len; ++i) buffer[1 + i] = data_[data_len - 1 - i];
        } else {
            std::memcpy(buffer + 1, data_.data(), data_len);
        }
    }
    return n;
}

// The header is normalised, so the length form received isn't kept: the integer C0 02 01 00 gets
// header 0x82, is stored as 00 01 and reads as 256. Every failure returns 0 and leaves the atom
// cleared.
size_t COpalDataAtom::decode(const uint8_t* buffer, size_t length) {
    clear();
    if (length == 0) return 0;
    const uint8_t h = buffer[0];
    size_t head = 1, n = 0;
    bool is_seq = false;
    if (h < 0x80) {
        // Tiny atom: the value is the byte's low six bits (signed ones are not used here).
        header = 0x81;
        data_[0] = h & 0x3F;
        data_len = 1;
        return 1;
    } else if (h < 0xC0) {
        is_seq = (h & 0x20) != 0;
        n = h & 0x0F;
    } else if (h < 0xE0) {
        if (length < 2) return 0;
        is_seq = (h & 0x10) != 0;
        // An 11-bit length, its top three bits in the first byte: D0 10 announces a sequence of 16
        // bytes.
        n = (size_t{h & 0x07u} << 8) | buffer[1];
        head = 2;
    } else if (h < 0xE4) {
        if (length < 4) return 0;
        is_seq = (h & 0x02) != 0;
        n = (size_t{buffer[1]} << 16) | (size_t{buffer[2]} << 8) | buffer[3];
        head = 4;
    } else {
        return 0;  // a control token, not an atom
    }
    // The length comes from the input, so it is held against both the fixed storage and the bytes
    // at hand before either copy below.
    if (n > kMaxData || head + n > length) return 0;
    if (is_seq) {
        header = n < 16 && head == 1 ? static_cast<uint16_t>(0xA0 + n)
                                     : static_cast<uint16_t>(0xD000 + n);
        std::memcpy(data_.data(), buffer + head, n);
    } else {
        if (n == 0) {
            // An empty integer reads as the value 0.
            header = 0x81;
            // The value byte is already zero from clear().
            data_len = 1;
            return head;
        }
        // The integer header has four bits for the length; 16 would spill over and turn 0x80 into
        // 0x90.
        if (n > 15) return 0;
        header = static_cast<uint16_t>(0x80 + n);
        for (size_t i = 0; i < n; ++i) data_[i] = buffer[head + n - 1 - i];
    }
    data_len = n;
    return head + n;
}

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
COpalDataAtom::~COpalDataAtom() { OPENSSL_cleanse(data_.data(), data_.size()); }

void COpalDataAtom::clear() {
    header = 0;
    OPENSSL_cleanse(data_.data(), data_.size());
    data_len = 0;
}

// ---- lists -------------------------------------------------------------------------------

COpalList::COpalList(const COpalList& other) : COpalData(other.token_pair) {
    // The items are uniquely owned, so a copy clones each one and shares nothing with the source.
    for (const auto& item : other.items) items.push_back(clone(*item));
}

COpalList& COpalList::operator=(const COpalList& other) {
    // Without this test, self-assignment would destroy the items before they could be cloned.
    if (this == &other) return *this;
    items.clear();
    for (const auto& item : other.items) items.push_back(clone(*item));
    return *this;
}

void COpalList::add(const COpalDataAtom& atom) {
    items.push_back(std::make_unique<COpalDataAtom>(atom));
}

size_t COpalList::encoded_size() const {
    // The start and end tokens, which even an empty list has.
    size_t n = 2;
    for (const auto& item : items) n += item->encoded_size();
    return n;
}

size_t COpalList::encode(uint8_t* buffer, size_t room) const {
    // One check covers the whole tree, so the children below have room and their counts are added
    // untested.
    if (encoded_size() > room) return 0;
    size_t at = 0;
    buffer[at++] = kStartList;
    for (const auto& item : items) at += item->encode(buffer + at, room - at);
    buffer[at++] = kEndList;
    return at;
}

size_t COpalList::decode(const uint8_t* buffer, size_t length) {
    items.clear();
    if (length == 0 || buffer[0] != kStartList) return 0;
    const Nesting nesting;
    // Input decides how deep the recursion goes, so this bounds the stack. The 0 makes
    // decode_element give null, which ends the enclosing container's decode too.
    if (nesting.too_deep()) return 0;
    size_t at = 1;
    while (at < length && buffer[at] != kEndList) {
        size_t used = 0;
        auto element = decode_element(buffer + at, length - at, used);
        if (!element) return at;  // cut short: decoded as far as it goes
        items.push_back(std::move(element));
        at += used;
    }
    if (at < length) ++at;  // the closing token
    return at;
}

// ---- named values ------------------------------------------------------------------------

COpalNamePair::COpalNamePair(const COpalDataAtom& name_atom,
                             std::unique_ptr<COpalData> value_element)
    : COpalNamePair() {
    name = name_atom;
    // Ownership moves in; a null value is allowed and is left out when encoding.
    value = std::move(value_element);
}

COpalNamePair::COpalNamePair(const COpalNamePair& other) : COpalNamePair() {
    name = other.name;
    if (other.value) value = clone(*other.value);
}

size_t COpalNamePair::encoded_size() const {
    return 2 + name.encoded_size() + (value ? value->encoded_size() : 0);
}

size_t COpalNamePair::encode(uint8_t* buffer, size_t room) const {
    if (encoded_size() > room) return 0;
    size_t at = 0;
    buffer[at++] = kStartName;
    at += name.encode(buffer + at, room - at);
    if (value) at += value->encode(buffer + at, room - at);
    buffer[at++] = kEndName;
    return at;
}

// The name must be an atom, while the value may be any element or be missing: an end token right
// after the name leaves it null.
size_t COpalNamePair::decode(const uint8_t* buffer, size_t length) {
    clear();
    if (length == 0 || buffer[0] != kStartName) return 0;
    const Nesting nesting;
    if (nesting.too_deep()) return 0;
    size_t at = 1;
    const size_t name_used = name.decode(buffer + at, length - at);
    if (name_used == 0) return at;
    at += name_used;
    if (at < length && buffer[at] != kEndName) {
        size_t used = 0;
        value = decode_element(buffer + at, length - at, used);
        if (!value) return at;
        at += used;
    }
    // A missing end token isn't an error; the count then stops at the byte found instead, where
    // the parent goes on.
    if (at < length && buffer[at] == kEndName) ++at;
    return at;
}

void COpalNamePair::clear() {
    name.clear();
    value.reset();
}

// ---- method status and calls ---------------------------------------------------------------

size_t COpalMethodStatus::decode(const uint8_t* buffer, size_t length) {
    // Failure is the starting point, so only a list that passes the checks below can report
    // anything else.
    status = kOpalStatusFail;
    const size_t used = COpalList::decode(buffer, length);
    // A status list cut short is no answer.
    if (used == 0 || buffer[used - 1] != kEndList || items.empty()) return used;
    if (auto* first = dynamic_cast<COpalDataAtom*>(items.front().get());
        first && first->is_integer())
        status = static_cast<uint32_t>(first->value());
    return used;
}

// Resets to the three zeros that a call carries when encoded, not to an empty list.
void COpalMethodStatus::clear() {
    items.clear();
    for (int i = 0; i < 3; ++i) add(COpalDataAtom::uint8(0));
}

size_t COpalCmdPayload::encoded_size() const {
    return 2 + invoking.encoded_size() + method.encoded_size() + params.encoded_size() +
           method_status.encoded_size();
}

size_t COpalCmdPayload::encode(uint8_t* buffer, size_t room) const {
    // The size includes the call and end-of-data tokens written around the parameters.
    if (encoded_size() > room) return 0;
    size_t at = 0;
    buffer[at++] = kCall;
    at += invoking.encode(buffer + at, room - at);
    at += method.encode(buffer + at, room - at);
    at += params.encode(buffer + at, room - at);
    buffer[at++] = kEndOfData;
    at += method_status.encode(buffer + at, room - at);
    return at;
}

size_t COpalCmdPayload::decode(const uint8_t* buffer, size_t length) {
    clear();
    // clear() has just filled in the zeros meant for sending. They are dropped and the status set
    // to failure, so a reply that ends early can't pass for success.
    method_status.items.clear();
    method_status.status = kOpalStatusFail;
    if (length == 0 || buffer[0] != kCall) return 0;
    size_t at = 1;
    for (COpalDataAtom* atom : {&invoking, &method}) {
        const size_t used = atom->decode(buffer + at, length - at);
        if (used == 0) return at;
        at += used;
    }
    const size_t params_used = params.decode(buffer + at, length - at);
    if (params_used == 0) return at;
    at += params_used;
    // The status list is read only after the end-of-data token; returning here keeps the failure
    // status.
    if (at >= length || buffer[at] != kEndOfData) return at;
    ++at;
    at += method_status.decode(buffer + at, length - at);
    return at;
}

void COpalCmdPayload::clear() {
    invoking.clear();
    method.clear();
    params.clear();
    method_status.clear();
}

// Finds the concrete type by casting and copies it, so lists and pairs clone their children in
// turn through their copy constructors. An element of any other type gives null.
std::unique_ptr<COpalData> clone(const COpalData& element) {
    if (auto* atom = dynamic_cast<const COpalDataAtom*>(&element))
        return std::make_unique<COpalDataAtom>(*atom);
    // Tested before the plain list, because a method status is also a list and would otherwise be
    // copied without its status.
    if (auto* status = dynamic_cast<const COpalMethodStatus*>(&element))
        return std::make_unique<COpalMethodStatus>(*status);
    if (auto* list = dynamic_cast<const COpalList*>(&element))
        return std::make_unique<COpalList>(*list);
    if (auto* pair = dynamic_cast<const COpalNamePair*>(&element))
        return std::make_unique<COpalNamePair>(*pair);
    return nullptr;
}

namespace {

// Reads buffer[0] unchecked, so the caller must have at least one byte left. Whatever starts
// neither a list nor a pair is tried as an atom, which rejects control tokens.
std::unique_ptr<COpalData> decode_element(const uint8_t* buffer, size_t length, size_t& used) {
    std::unique_ptr<COpalData> element;
    if (buffer[0] == kStartList)
        element = std::make_unique<COpalList>();
    else if (buffer[0] == kStartName)
        element = std::make_unique<COpalNamePair>();
    else
        element = std::make_unique<COpalDataAtom>();
    used = element->decode(buffer, length);
    // Null rather than an empty element, so that callers stop instead of looping without
    // advancing.
    if (used == 0) return nullptr;
    return element;
}

}  // namespace
