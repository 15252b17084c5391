/*
 * Picks one identifier out of a device-id descriptor and turns it into prefixed text, and compares
 * such texts for virtual disks. The selection walks the identifiers once, checking each against
 * the reply length before reading its bytes, and remembers the best one so far. The result depends
 * on both type and order, because a later identifier can replace an earlier one.
 */
#include "scsi_wwid.h"

#include <cstring>

#include "lumra_errno.h"

namespace lumra {

namespace {

// The Windows structure ends in a one-byte array padded to 16, which is the value its Version
// holds. The identifiers themselves start earlier, at byte 12.
constexpr uint32_t kDescriptorVersion = 16;
constexpr size_t kDescriptorHeaderBytes = 12;   // Version, Size, NumberOfIdentifiers
constexpr size_t kIdentifierHeaderBytes = 16;  // CodeSet, Type, size, next, Association

constexpr uint32_t kCodeSetBinary = 1;
constexpr uint32_t kTypeVendorId = 1;
constexpr uint32_t kTypeEui64 = 2;
constexpr uint32_t kTypeFcphName = 3;
constexpr uint32_t kTypeScsiNameString = 8;
constexpr uint32_t kNoneChosen = 0xFFFFFFFF;

// Copying avoids a misaligned access, as an identifier can start at any byte offset. The value
// comes out in the host's byte order, which is little-endian on Windows.
template <class T>
T read_le(const uint8_t* data, size_t offset) {
    T value{};
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

std::string upper_hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Binary identifiers become hexadecimal, so a drive identifier is always printable text (it is
// stored as a UTF-8 string in the configuration); text identifiers end at their first zero.
std::string identifier_text(uint32_t code_set, const uint8_t* bytes, size_t size) {
    if (code_set == kCodeSetBinary) return upper_hex(bytes, size);
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, size));
}

}  // namespace

int select_device_wwid(const uint8_t* reply, size_t reply_bytes, std::string& wwid) {
    // The length test has to come first, because it makes the reads at offsets 0 and 8 stay inside
    // the reply.
    if (reply_bytes < kDescriptorHeaderBytes || read_le<uint32_t>(reply, 0) != kDescriptorVersion)
        return -kEINVAL;
    const uint32_t count = read_le<uint32_t>(reply, 8);
    if (count == 0) return -kENOENT;

    uint32_t chosen_type = kNoneChosen;
    std::string chosen_text;
    size_t position = kDescriptorHeaderBytes;
    for (uint32_t index = 0; index < count; ++index) {
        if (position + kIdentifierHeaderBytes > reply_bytes) return -kEINVAL;
        const uint8_t* identifier = reply + position;
        const uint32_t code_set = read_le<uint32_t>(identifier, 0);
        const uint32_t type = read_le<uint32_t>(identifier, 4);
        const uint16_t size = read_le<uint16_t>(identifier, 8);
        const uint16_t next = read_le<uint16_t>(identifier, 10);
        const uint32_t association = read_le<uint32_t>(identifier, 12);
        // The identifier's own size is checked before its bytes are touched: at position 12 with
        // size 8, the reply needs at least 36 bytes.
        if (position + kIdentifierHeaderBytes + size > reply_bytes) return -kEINVAL;
        const uint8_t* bytes = identifier + kIdentifierHeaderBytes;

        std::string text;
        bool chosen = false;
        if (association != 0) {
            // Port and target identifiers name a path, not the disk.
        } else if (type == kTypeFcphName && (size == 8 || size == 16)) {
            // An NAA name replaces whatever was chosen before, and is written in hexadecimal
            // whatever its code set says: 8 bytes give "naa." and 16 digits.
            text = "naa." + upper_hex(bytes, size);
            chosen = true;
        } else if (type == kTypeScsiNameString) {
            // A name string gets no prefix and also replaces any earlier choice, even an NAA name.
            // An EUI-64 that follows it takes over in turn, since that branch gives way to NAA
            // alone.
            text = identifier_text(code_set, bytes, size);
            chosen = true;
        } else if (type == kTypeEui64 && (size == 8 || size == 12 || size == 16) &&
                   chosen_type != kTypeFcphName) {
            text = "eui." + identifier_text(code_set, bytes, size);
            chosen = true;
        } else if (type == kTypeVendorId &&
                   (chosen_type == kNoneChosen || chosen_type == kTypeVendorId)) {
            // The weakest type: it yields to any other type already chosen, but a later vendor
            // identifier replaces an earlier one.
            text = "t10." + identifier_text(code_set, bytes, size);
            chosen = true;
        }
        if (chosen) {
            chosen_type = type;
            // The limit includes the prefix. A 16-byte NAA name needs 4 + 32 = 36 characters, so
            // the cut affects long vendor and name texts.
            chosen_text = text.substr(0, kMaxWwidChars);
        }
        // A next offset of 0 names no further identifier, whatever the count says; without
        // this a count of 0xFFFFFFFF would read the same identifier four billion times.
        if (next == 0) break;
        // The step counts from the start of this identifier, and the next pass checks the new
        // position against the reply.
        position += next;
    }
    if (chosen_type == kNoneChosen) return -kENOENT;
    // Assigned on success alone, so a caller's string survives each error return.
    wwid = chosen_text;
    return 0;
}

// Accepts equal texts, a disk text starting with 'i' that agrees with wanted from the second
// character on ("iqn.x" and "nqn.x"), or a disk text that equals wanted after its first 12
// characters.
bool vd_identifier_matches(const std::string& disk_wwid, const std::string& wanted) {
    if (disk_wwid == wanted) return true;
    if (!disk_wwid.empty() && !wanted.empty() && disk_wwid[0] == 'i' &&
        disk_wwid.compare(1, std::string::npos, wanted, 1) == 0) {
        return true;
    }
    // The size test keeps compare from throwing on a start beyond the end. In "eui.00112233nqn.x"
    // the first 12 characters are "eui.00112233", which leaves "nqn.x".
    return disk_wwid.size() >= 12 && disk_wwid.compare(12, std::string::npos, wanted) == 0;
}

}  // namespace lumra
