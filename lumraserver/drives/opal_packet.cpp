/*
 * Turns a method call into a frame ready to send, and a received buffer into a status and values.
 * A command's build sizes the payload, fills the nested headers from that size, then encodes and
 * pads; a subclass with another payload overrides the sizing and the encoding together. A reply's
 * constructor sets a failing status first, then attaches a copy of the frame and decodes that
 * copy, so a frame that attach rejects keeps the failure.
 */
#include "opal_packet.h"

#include <cstring>

#include "lumraserver/platform/logger.h"
#include "opal_uids.h"

namespace {

constexpr size_t kComPacketHeaderBytes = 20;

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

COpalCommand::COpalCommand(uint16_t comid_in, uint32_t hsn_in, uint32_t tsn_in, uint32_t method,
                           uint32_t invoking)
    : comid(comid_in), hsn(hsn_in), tsn(tsn_in), method_index(method), invoking_index(invoking) {
    payload.invoking = COpalDataAtom::uid(opal_object_uid(invoking));
    payload.method = COpalDataAtom::uid(opal_method_uid(method));
}

size_t COpalCommand::encode_payload(uint8_t* buffer, size_t room) const {
    return payload.encode(buffer, room);
}

void COpalCommand::write_padding(uint8_t* buffer) const { std::memset(buffer, 0, padding); }

size_t COpalCommand::payload_size() const { return payload.encoded_size(); }

size_t COpalCommand::build(uint8_t* buffer, size_t room) {
    const size_t body = payload_size();
    // The payload and its 12-byte SubPacket header are rounded up to a multiple of 4. A one-byte
    // payload gives 13, rounded to 16: padding 3, total 60, ComPacket length 40, Packet length 16,
    // and SubPacket length 1, which leaves the padding out.
    const size_t packet = (body + 12 + 3) & ~size_t{3};
    padding = static_cast<uint32_t>(packet - body - 12);
    total = static_cast<uint32_t>(packet + 44);
    if (total > room) return 0;

    std::memset(buffer, 0, kOpalPayloadOffset);
    put_be16(buffer + 4, static_cast<uint16_t>(comid));
    put_be32(buffer + 16, static_cast<uint32_t>(packet + 24));  // ComPacket length
    put_be32(buffer + 20, tsn);
    put_be32(buffer + 24, hsn);
    put_be32(buffer + 40, static_cast<uint32_t>(packet));  // Packet length
    put_be32(buffer + 52, static_cast<uint32_t>(body));    // SubPacket length
    // The headers already carry body, so an encoder that writes another number of bytes makes the
    // frame unusable. The subtraction cannot wrap: total is at least 56 and was checked against
    // room.
    if (encode_payload(buffer + kOpalPayloadOffset, room - kOpalPayloadOffset) != body) return 0;
    write_padding(buffer + kOpalPayloadOffset + body);
    return total;
}

// No session exists yet, so both session numbers in the Packet header are 0.
CCmdStartSession::CCmdStartSession(uint16_t comid_in)
    : COpalCommand(comid_in, 0, 0, kMethodStartSession, kUidSmuid) {}

// The zeros for method and object are not sent, because encode_payload below ignores the stored
// call.
CCmdEndSession::CCmdEndSession(uint32_t hsn_in, uint32_t tsn_in, uint16_t comid_in)
    : COpalCommand(comid_in, hsn_in, tsn_in, 0, 0) {}

size_t CCmdEndSession::encode_payload(uint8_t* buffer, size_t room) const {
    if (room < 1) return 0;
    buffer[0] = opal_token::kEndOfSession;
    return 1;
}

CLockGlobalRange::CLockGlobalRange(uint32_t hsn_in, uint32_t tsn_in, uint16_t comid_in)
    : COpalCommand(comid_in, hsn_in, tsn_in, kMethodSet, kUidLockingGlobalRange) {}

uint32_t COpalResponse::compacket_length(const uint8_t* buffer, size_t length) {
    return length >= kComPacketHeaderBytes ? get_be32(buffer + 16) : 0;
}

uint32_t COpalResponse::outstanding_data(const uint8_t* buffer, size_t length) {
    return length >= kComPacketHeaderBytes ? get_be32(buffer + 8) : 0;
}

size_t COpalResponse::attach(const uint8_t* buffer, size_t length) {
    copy_.clear();
    payload_ = nullptr;
    payload_length_ = 0;
    // Added in 64 bits, so a claimed 0xFFFFFFFF stays above length instead of wrapping to 19.
    const uint64_t claimed = uint64_t{compacket_length(buffer, length)} + kComPacketHeaderBytes;
    // A TPer's length is outside input: it never takes the copy past what was received.
    if (length < kComPacketHeaderBytes || claimed > length || claimed < kOpalPayloadOffset)
        return 0;
    copy_.assign(buffer, buffer + claimed);
    // This points into copy_, not into the caller's buffer, and holds until the next attach.
    payload_ = copy_.data() + kOpalPayloadOffset;
    payload_length_ = copy_.size() - kOpalPayloadOffset;
    return kOpalPayloadOffset;
}

COpalSessionResp::COpalSessionResp(const uint8_t* buffer, size_t length) {
    call.method_status.items.clear();
    call.method_status.status = kOpalStatusFail;
    if (attach(buffer, length) == 0) return;
    call.decode(payload_, payload_length_);
}

std::optional<uint32_t> COpalSessionResp::tsn() const {
    if (call.params.items.size() < 2) return std::nullopt;
    const auto* atom = dynamic_cast<const COpalDataAtom*>(call.params.items[1].get());
    if (!atom || !atom->is_integer()) return std::nullopt;
    // The width is checked before the value is taken, so a nine-byte number yields no session
    // number.
    if (atom->size() > 8) {
        lumra::log()->error("Unsupported ATOM type!!!");
        return std::nullopt;
    }
    return static_cast<uint32_t>(atom->value());
}

COpalMethodResp::COpalMethodResp(const uint8_t* buffer, size_t length) {
    method_status.items.clear();
    method_status.status = kOpalStatusFail;
    if (attach(buffer, length) == 0) return;
    const size_t used = results.decode(payload_, payload_length_);
    // The status list is read only if end of data directly follows the results. The bound is
    // tested before the byte, as the results may fill the payload. Otherwise the results are
    // dropped and the failing status stays.
    if (used > 0 && used < payload_length_ && payload_[used] == opal_token::kEndOfData) {
        method_status.decode(payload_ + used + 1, payload_length_ - used - 1);
    } else {
        results.clear();
    }
}
