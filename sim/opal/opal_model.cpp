// The TPer of a simulated self-encrypting drive.
#include "lumrasim/opal_model.h"

#include <algorithm>
#include <cstring>

#include "opal_tokens.h"

namespace lumra::sim {
namespace {

using opal::Token;

constexpr uint8_t kSmUid[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr uint8_t kStartSessionUid[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr uint8_t kSyncSessionUid[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr uint8_t kLockingSpUid[8] = {0, 0, 2, 5, 0, 0, 0, 2};
constexpr uint8_t kAdmin1Uid[8] = {0, 0, 0, 9, 0, 1, 0, 1};
constexpr uint8_t kGlobalRangeUid[8] = {0, 0, 8, 2, 0, 0, 0, 1};
constexpr uint8_t kSetMethodUid[8] = {0, 0, 0, 6, 0, 0, 0, 0x17};

constexpr uint8_t kStatusSuccess = 0x00;
constexpr uint8_t kStatusNotAuthorized = 0x01;
constexpr uint8_t kStatusInvalidParameter = 0x0C;
constexpr uint8_t kStatusFail = 0x3F;

constexpr uint32_t kHeaderBytes = 56;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool is_uid(const Token& t, const uint8_t (&uid)[8]) {
    return t.kind == Token::Kind::kBytes && t.bytes.size() == 8 &&
           std::memcmp(t.bytes.data(), uid, 8) == 0;
}

void put_status(std::vector<uint8_t>& out, uint8_t status) {
    out.insert(out.end(), {opal::kEndOfData, opal::kStartList, status, 0, 0, opal::kEndList});
}

void put_descriptor(uint8_t* out, uint32_t& at, uint16_t code, uint8_t length,
                    const std::vector<uint8_t>& data) {
    put_be16(out + at, code);
    out[at + 2] = 0x10;  // version 1
    out[at + 3] = length;
    std::copy(data.begin(), data.end(), out + at + 4);
    at += 4 + length;
}

}  // namespace

OpalModel::OpalModel(OpalDesc desc) : desc_(std::move(desc)) {
    // A drive described as locked has its global range locked for both directions.
    if (desc_.locking_flags & kOpalLocked) {
        desc_.locking_flags |= kOpalLockingEnabled | kOpalLockingSupported;
        desc_.read_lock_enabled = desc_.write_lock_enabled = true;
        desc_.read_locked = desc_.write_locked = true;
    }
    recompute_locked_flag();
}

void OpalModel::recompute_locked_flag() {
    const bool locked = (desc_.read_lock_enabled && desc_.read_locked) ||
                        (desc_.write_lock_enabled && desc_.write_locked);
    if (locked) desc_.locking_flags |= kOpalLocked;
    else desc_.locking_flags &= uint8_t(~kOpalLocked);
}

bool OpalModel::read_locked() const {
    std::lock_guard lock(mu_);
    return desc_.read_lock_enabled && desc_.read_locked;
}

bool OpalModel::write_locked() const {
    std::lock_guard lock(mu_);
    return desc_.write_lock_enabled && desc_.write_locked;
}

uint8_t OpalModel::locking_flags() const {
    std::lock_guard lock(mu_);
    return desc_.locking_flags;
}

bool OpalModel::session_open() const {
    std::lock_guard lock(mu_);
    return session_;
}

void OpalModel::power_cycle() {
    std::lock_guard lock(mu_);
    session_ = false;
    pending_.clear();
    if (desc_.lock_on_reset) {
        desc_.read_locked = desc_.read_lock_enabled;
        desc_.write_locked = desc_.write_lock_enabled;
    }
    recompute_locked_flag();
}

void OpalModel::build_discovery(uint8_t* out, uint32_t len) const {
    std::vector<uint8_t> page(2048, 0);
    uint32_t at = 48;
    put_descriptor(page.data(), at, 0x0001, 12, {0x01});  // TPer: sync protocol supported
    if (desc_.kind != OpalKind::kTperOnly) {
        put_descriptor(page.data(), at, 0x0002, 12, {desc_.locking_flags});
        put_descriptor(page.data(), at, 0x0003, 28, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
        auto ssc = [&](uint16_t code) {
            const uint8_t hi = uint8_t(desc_.base_comid >> 8), lo = uint8_t(desc_.base_comid);
            const uint8_t nhi = uint8_t(desc_.num_comids >> 8), nlo = uint8_t(desc_.num_comids);
            if (code == 0x0203) put_descriptor(page.data(), at, code, 16, {hi, lo, nhi, nlo});
            else if (code == 0x0200) put_descriptor(page.data(), at, code, 12, {hi, lo, nhi, nlo});
            else put_descriptor(page.data(), at, code, 16, {hi, lo, nhi, nlo});
        };
        if (desc_.kind == OpalKind::kOpal2) ssc(0x0203);
        if (desc_.kind == OpalKind::kOpal1) ssc(0x0200);
        if (desc_.kind == OpalKind::kEnterprise) ssc(0x0100);
        for (uint16_t code : desc_.extra_ssc_codes) ssc(code);
    }
    put_be32(page.data(), at - 4);
    put_be32(page.data() + 4, 1);
    std::memcpy(out, page.data(), std::min<uint32_t>(len, 2048));
}

uint32_t OpalModel::if_recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) {
    std::memset(out, 0, len);
    std::lock_guard lock(mu_);
    if (desc_.kind == OpalKind::kNone) return 0;
    if (protocol == 0x01 && comid == 0x0001) {
        build_discovery(out, len);
        return 0;
    }
    if (protocol != 0x01 || comid != desc_.base_comid) return 0;
    auto it = pending_.find(comid);
    if (it == pending_.end()) {
        // Nothing pending: an empty ComPacket of this ComID.
        if (len >= 20) put_be16(out + 4, comid);
        return 0;
    }
    std::memcpy(out, it->second.data(), std::min<size_t>(len, it->second.size()));
    pending_.erase(it);
    return 0;
}

uint32_t OpalModel::if_send(uint8_t protocol, uint16_t comid, const uint8_t* data, uint32_t len) {
    std::lock_guard lock(mu_);
    if (desc_.kind == OpalKind::kNone || desc_.kind == OpalKind::kTperOnly) return 0;
    if (protocol != 0x01 || comid != desc_.base_comid) return 0;
    std::vector<uint8_t> reply = handle_frame(data, len);
    if (!reply.empty()) pending_[comid] = std::move(reply);
    return 0;
}

std::vector<uint8_t> OpalModel::handle_frame(const uint8_t* frame, uint32_t len) {
    // The TPer reads the ComPacket length and ignores the zero tail of the transfer.
    if (len < kHeaderBytes) return {};
    const uint32_t compacket_len = be32(frame + 16);
    if (compacket_len < 36 || compacket_len + 20 > len) return {};
    const uint32_t tsn = be32(frame + 20);
    const uint32_t hsn = be32(frame + 24);
    const uint32_t sub_len = be32(frame + 52);
    if (sub_len > compacket_len - 36) return {};
    std::vector<uint8_t> payload(frame + kHeaderBytes, frame + kHeaderBytes + sub_len);

    if (!payload.empty() && payload[0] == opal::kEndOfSession) {
        if (!session_ || tsn != session_tsn_) return {};
        session_ = false;
        return build_reply(tsn, hsn, {opal::kEndOfSession});
    }
    std::vector<Token> tokens;
    if (!opal::tokenize(payload.data(), uint32_t(payload.size()), tokens) || tokens.size() < 3 ||
        !tokens[0].is(opal::kCall))
        return {};
    if (is_uid(tokens[1], kSmUid) && is_uid(tokens[2], kStartSessionUid)) {
        uint32_t new_tsn = 0, host_sn = 0;
        std::vector<uint8_t> body = start_session(payload, &new_tsn, &host_sn);
        return build_reply(0, hsn, body);
    }
    std::vector<uint8_t> body;
    if (!session_ || tsn != session_tsn_) {
        body = {opal::kStartList, opal::kEndList};
        put_status(body, kStatusNotAuthorized);
    } else if (is_uid(tokens[1], kGlobalRangeUid) && is_uid(tokens[2], kSetMethodUid)) {
        body = set_global_range(payload);
    } else {
        // Get, Authenticate, Revert, Activate and the rest are not served by this model.
        body = {opal::kStartList, opal::kEndList};
        put_status(body, kStatusFail);
    }
    return build_reply(tsn, hsn, body);
}

std::vector<uint8_t> OpalModel::start_session(const std::vector<uint8_t>& payload,
                                              uint32_t* tsn_out, uint32_t* hsn_out) {
    std::vector<Token> t;
    opal::tokenize(payload.data(), uint32_t(payload.size()), t);
    // Positional: HSN, SPID, Write; then named: 0 HostChallenge, 3 HostSigningAuthority.
    std::vector<const Token*> positional;
    const Token* challenge = nullptr;
    const Token* authority = nullptr;
    size_t i = 3;
    if (i < t.size() && t[i].is(opal::kStartList)) ++i;
    for (; i < t.size() && !t[i].is(opal::kEndList); ++i) {
        if (t[i].is(opal::kStartName) && i + 3 < t.size() && t[i + 3].is(opal::kEndName)) {
            if (t[i + 1].kind == Token::Kind::kUint && t[i + 1].value == 0) challenge = &t[i + 2];
            if (t[i + 1].kind == Token::Kind::kUint && t[i + 1].value == 3) authority = &t[i + 2];
            i += 3;
            continue;
        }
        positional.push_back(&t[i]);
    }
    auto reply = [&](uint8_t status, bool with_numbers) {
        std::vector<uint8_t> body{opal::kCall};
        opal::put_bytes(body, kSmUid, 8);
        opal::put_bytes(body, kSyncSessionUid, 8);
        body.push_back(opal::kStartList);
        if (with_numbers) {
            opal::put_uint(body, *hsn_out);
            opal::put_uint(body, *tsn_out);
        }
        body.push_back(opal::kEndList);
        put_status(body, status);
        return body;
    };
    if (positional.size() < 3 || positional[0]->kind != Token::Kind::kUint ||
        !is_uid(*positional[1], kLockingSpUid))
        return reply(kStatusInvalidParameter, false);
    *hsn_out = uint32_t(positional[0]->value);
    if (!authority || !is_uid(*authority, kAdmin1Uid)) return reply(kStatusNotAuthorized, false);
    const std::vector<uint8_t> given =
        challenge && challenge->kind == Token::Kind::kBytes ? challenge->bytes : std::vector<uint8_t>{};
    if (given != desc_.admin1_pin) return reply(kStatusNotAuthorized, false);
    session_ = true;
    session_hsn_ = *hsn_out;
    session_tsn_ = desc_.tsn;
    *tsn_out = session_tsn_;
    return reply(kStatusSuccess, true);
}

std::vector<uint8_t> OpalModel::set_global_range(const std::vector<uint8_t>& payload) {
    std::vector<Token> t;
    opal::tokenize(payload.data(), uint32_t(payload.size()), t);
    // Column values are name pairs {column: uint} inside the Values pair.
    for (size_t i = 3; i + 3 < t.size(); ++i) {
        if (!t[i].is(opal::kStartName) || !t[i + 3].is(opal::kEndName)) continue;
        if (t[i + 1].kind != Token::Kind::kUint || t[i + 2].kind != Token::Kind::kUint) continue;
        const uint64_t column = t[i + 1].value;
        const bool value = t[i + 2].value != 0;
        if (column == 5) desc_.read_lock_enabled = value;
        if (column == 6) desc_.write_lock_enabled = value;
        if (column == 7) desc_.read_locked = value;
        if (column == 8) desc_.write_locked = value;
    }
    recompute_locked_flag();
    std::vector<uint8_t> body{opal::kStartList, opal::kEndList};
    put_status(body, kStatusSuccess);
    return body;
}

std::vector<uint8_t> OpalModel::build_reply(uint32_t tsn, uint32_t hsn,
                                            const std::vector<uint8_t>& payload) const {
    const uint32_t padded = uint32_t((payload.size() + 3) / 4 * 4);
    std::vector<uint8_t> frame(kHeaderBytes + padded, 0);
    put_be16(&frame[4], desc_.base_comid);
    put_be32(&frame[16], 24 + 12 + padded);
    put_be32(&frame[20], tsn);
    put_be32(&frame[24], hsn);
    put_be32(&frame[40], 12 + padded);
    put_be32(&frame[52], uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderBytes);
    return frame;
}

}  // namespace lumra::sim
