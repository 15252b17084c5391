// The TCG Storage data stream as the self-encrypting-drive support writes and reads it: atoms,
// lists, named values and method calls, each encoding itself into a buffer and decoding
// itself from one, never past the given length. Only the subset this system sends and
// receives is modelled. Atoms follow the Core Specification's grammar: tiny (one byte,
// unsigned 0-63), short (header 0x80 | bytes 0x20 | length, up to 15 bytes), medium (two
// header bytes 0xC0 | bytes 0x10 | length, here up to 32 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace opal_token {
inline constexpr uint8_t kStartList = 0xF0;
inline constexpr uint8_t kEndList = 0xF1;
inline constexpr uint8_t kStartName = 0xF2;
inline constexpr uint8_t kEndName = 0xF3;
inline constexpr uint8_t kCall = 0xF8;
inline constexpr uint8_t kEndOfData = 0xF9;
inline constexpr uint8_t kEndOfSession = 0xFA;
}  // namespace opal_token

// Method status FAIL: what a status holds until a reply is decoded.
inline constexpr uint32_t kOpalStatusFail = 0x3F;
// The deepest nesting of lists and named values a decode follows, the outermost one counted;
// the replies this system reads nest three deep. A deeper element is not decoded, which
// leaves its reply without an answer, and keeps a TPer's reply from recursing without bound.
inline constexpr size_t kOpalMaxNesting = 16;

class COpalData {
  public:
    explicit COpalData(uint16_t tokens = 0) : token_pair(tokens) {}
    virtual ~COpalData() = default;
    // Bytes written, 0 when the element does not fit in room.
    virtual size_t encode(uint8_t* buffer, size_t room) const = 0;
    // Bytes consumed, 0 when the bytes are not this element.
    virtual size_t decode(const uint8_t* buffer, size_t length) = 0;
    virtual size_t encoded_size() const = 0;
    virtual void clear() = 0;

    uint16_t token_pair;  // low byte the opening token, high byte the closing one; 0 for atoms
};

class COpalDataAtom : public COpalData {
  public:
    static constexpr size_t kMaxData = 32;

    COpalDataAtom() = default;
    COpalDataAtom(const COpalDataAtom&) = default;
    COpalDataAtom& operator=(const COpalDataAtom&) = default;
    // An atom may carry a credential: its bytes are wiped when it goes.
    ~COpalDataAtom() override;
    // A UID: an 8-byte sequence in stream order.
    static COpalDataAtom uid(const std::array<uint8_t, 8>& bytes);
    // 1 to 32 bytes; any other length leaves the atom empty.
    static COpalDataAtom bytes(const uint8_t* data, size_t n);
    static COpalDataAtom uint8(uint8_t value);
    static COpalDataAtom uint32(uint32_t value);

    size_t encode(uint8_t* buffer, size_t room) const override;
    size_t decode(const uint8_t* buffer, size_t length) override;
    size_t encoded_size() const override;
    void clear() override;

    bool empty() const { return header == 0; }
    bool is_integer() const { return header >= 0x81 && header <= 0x8F; }
    bool is_bytes() const {
        return (header >= 0xA0 && header <= 0xAF) || (header & 0xFF00) == 0xD000;
    }
    size_t size() const { return data_len; }
    const uint8_t* data() const { return data_.data(); }
    // The integer's value for integers of up to 8 bytes.
    uint64_t value() const;

    // 0 empty; 0x81-0x8F an unsigned integer of header - 0x80 bytes, held little-endian;
    // 0xA0-0xAF a byte sequence of header - 0xA0 bytes; 0xD000 + n a medium byte sequence.
    uint16_t header = 0;

  private:
    std::array<uint8_t, kMaxData> data_{};
    size_t data_len = 0;
};

class COpalList : public COpalData {
  public:
    COpalList() : COpalData(opal_token::kStartList | opal_token::kEndList << 8) {}
    COpalList(const COpalList& other);
    COpalList& operator=(const COpalList& other);

    size_t encode(uint8_t* buffer, size_t room) const override;
    size_t decode(const uint8_t* buffer, size_t length) override;
    size_t encoded_size() const override;
    void clear() override { items.clear(); }

    // Appends and takes ownership.
    void add(std::unique_ptr<COpalData> element) { items.push_back(std::move(element)); }
    void add(const COpalDataAtom& atom);

    std::vector<std::unique_ptr<COpalData>> items;
};

class COpalNamePair : public COpalData {
  public:
    COpalNamePair() : COpalData(opal_token::kStartName | opal_token::kEndName << 8) {}
    COpalNamePair(const COpalDataAtom& name_atom, std::unique_ptr<COpalData> value_element);
    COpalNamePair(const COpalNamePair& other);

    size_t encode(uint8_t* buffer, size_t room) const override;
    size_t decode(const uint8_t* buffer, size_t length) override;
    size_t encoded_size() const override;
    void clear() override;

    COpalDataAtom name;
    std::unique_ptr<COpalData> value;
};

// The status list of a call and of a reply, and the status it carries.
class COpalMethodStatus : public COpalList {
  public:
    COpalMethodStatus() { clear(); }
    size_t decode(const uint8_t* buffer, size_t length) override;
    // The three zero integers a call carries.
    void clear() override;

    uint32_t status = kOpalStatusFail;
};

// A method call: invoking UID, method UID, parameters, end of data, status list.
class COpalCmdPayload : public COpalData {
  public:
    COpalCmdPayload() : COpalData(opal_token::kCall | opal_token::kEndOfData << 8) {}

    size_t encode(uint8_t* buffer, size_t room) const override;
    size_t decode(const uint8_t* buffer, size_t length) override;
    size_t encoded_size() const override;
    void clear() override;

    COpalDataAtom invoking;
    COpalDataAtom method;
    COpalList params;
    COpalMethodStatus method_status;
};

// A deep copy of an atom, list or name pair; null for anything else.
std::unique_ptr<COpalData> clone(const COpalData& element);
