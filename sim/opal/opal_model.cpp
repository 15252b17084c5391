// The TPer of a simulated self-encrypting drive.
#include "lumrasim/opal_model.h"

#include <algorithm>
#include <cstring>

#include "lumrasim/byte_order.h"
#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/nvme_status.h"
#include "lumrasim/trace.h"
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

// Three headers precede the payload: 20 bytes of ComPacket, 24 of packet and 12 of subpacket. The
// payload therefore starts at offset 56 in both directions.
constexpr uint32_t kHeaderBytes = 56;
constexpr uint32_t kOversizeComPacket = 0x10000;


// The size test comes before memcmp, so a shorter byte atom is never read past its end.
bool is_uid(const Token& t, const uint8_t (&uid)[8]) {
    return t.kind == Token::Kind::kBytes && t.bytes.size() == 8 &&
           std::memcmp(t.bytes.data(), uid, 8) == 0;
}

void put_status(std::vector<uint8_t>& out, uint8_t status) {
    out.insert(out.end(), {opal::kEndOfData, opal::kStartList, status, 0, 0, opal::kEndList});
}

std::vector<uint8_t> method_reply(uint8_t status) {
    std::vector<uint8_t> body{opal::kStartList, opal::kEndList};
    put_status(body, status);
    return body;
}

// The payload of a host frame, bounded by its own lengths; false when the frame is not one.
// The TPer reads the ComPacket length and ignores the zero tail of the transfer.
bool frame_payload(const uint8_t* frame, uint32_t len, std::vector<uint8_t>& payload) {
    // This check also keeps len - 20 below from wrapping around.
    if (len < kHeaderBytes) return false;
    const uint32_t compacket_len = be::get32(frame + 16);
    // The ComPacket length counts what follows its 20-byte header, so it must cover at least the
    // 24 + 12 bytes of the inner headers. A 10-byte payload needs a value of 46 or more, and the
    // transfer must hold that many bytes after the first 20.
    if (compacket_len < 36 || compacket_len > len - 20) return false;
    const uint32_t sub_len = be::get32(frame + 52);
    if (sub_len > compacket_len - 36) return false;
    payload.assign(frame + kHeaderBytes, frame + kHeaderBytes + sub_len);
    return true;
}

// The method a frame calls, as fault rules name it ("opal.<method>").
std::string method_name(const std::vector<uint8_t>& payload) {
    // End of session is a bare token and not a method call, so it is recognised before tokenizing.
    if (!payload.empty() && payload[0] == opal::kEndOfSession) return "EndSession";
    std::vector<Token> t;
    // The result is not checked because the name only selects a fault rule; handle_frame tokenizes
    // again and rejects a bad payload itself.
    opal::tokenize(payload.data(), uint32_t(payload.size()), t);
    if (t.size() < 3 || !t[0].is(opal::kCall)) return "Unknown";
    if (is_uid(t[2], kStartSessionUid)) return "StartSession";
    if (is_uid(t[2], kSetMethodUid)) return "Set";
    return "Other";
}

// A fault rule on this call may switch on one profile or hold the reply back.
OpalProfile profile_for(const OpalDesc& desc, const std::string& method, uint16_t comid) {
    // Works on a copy, so a fault rule affects this one call and the drive's own profile stays as
    // described.
    OpalProfile p = desc.profile;
    const faults::Action a = SIM_FAULT_POINT("opal." + method, {{"drive", desc.name}, {"comid", comid}});
    if (a.kind != faults::Kind::other) return p;
    if (a.params.contains("hold_ms")) p.reply_delay_ms = a.params["hold_ms"].get<uint32_t>();
    if (!a.params.contains("profile")) return p;
    // The rule's profile name goes through the same parser as the drive settings, so an unknown
    // name raises MachineError here too.
    OpalDesc one = opal_desc_from_json(desc.name, {{"profiles", {a.params["profile"]}}});
    const OpalProfile& q = one.profile;
    // Only settings that differ from the normal ones are merged in. A drive described with
    // set_fail keeps it when a rule adds tsn_9_bytes, and a hold_ms taken above is not
    // overwritten.
    if (q.discovery != OpalProfile::Discovery::kNormal) p.discovery = q.discovery;
    if (q.tsn != OpalProfile::Tsn::kNormal) p.tsn = q.tsn;
    p.compacket_beyond_buffer |= q.compacket_beyond_buffer;
    p.set_fail |= q.set_fail;
    p.set_truncated |= q.set_truncated;
    return p;
}

}  // namespace

// The saved range state takes precedence over the description, so a drive unlocked earlier in this
// boot comes up unlocked. The flags are then derived from the result, because discovery reports
// them and not the four booleans.
OpalModel::OpalModel(OpalDesc desc) : desc_(std::move(desc)) {
    const OpalRangeState r = opal_range_state(desc_);
    desc_.read_lock_enabled = r.read_lock_enabled;
    desc_.write_lock_enabled = r.write_lock_enabled;
    desc_.read_locked = r.read_locked;
    desc_.write_locked = r.write_locked;
    if (r.read_lock_enabled || r.write_lock_enabled)
        desc_.locking_flags |= kOpalLockingEnabled | kOpalLockingSupported;
    recompute_locked_flag();
}

// A lock counts only when it is both enabled and set: read_locked with read_lock_enabled false
// leaves the drive unlocked. This must run after each change to the four range booleans, or
// discovery would report a stale locked bit.
void OpalModel::recompute_locked_flag() {
    const bool locked = (desc_.read_lock_enabled && desc_.read_locked) ||
                        (desc_.write_lock_enabled && desc_.write_locked);
    if (locked) desc_.locking_flags |= kOpalLocked;
    else desc_.locking_flags &= uint8_t(~kOpalLocked);
}

// Called with mu_ held, and the save takes StateLock inside it. Code that holds StateLock must not
// wait for mu_, or the two could deadlock.
void OpalModel::save_range_locked() const {
    opal_save_range_state(desc_.name, {desc_.read_lock_enabled, desc_.write_lock_enabled,
                                       desc_.read_locked, desc_.write_locked});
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

// Models loss of power: the open session and unread replies vanish. With lock_on_reset each
// enabled lock closes again, while without it the range keeps its last state. The result is saved
// so that other processes see it.
void OpalModel::power_cycle() {
    std::lock_guard lock(mu_);
    session_ = false;
    pending_.clear();
    if (desc_.lock_on_reset) {
        desc_.read_locked = desc_.read_lock_enabled;
        desc_.write_locked = desc_.write_lock_enabled;
    }
    recompute_locked_flag();
    save_range_locked();
}

// Runs without mu_, since it reads only the drive name.
uint16_t OpalModel::refuse(const char* rule, uint8_t protocol, uint16_t comid) const {
    trace::emit("opal.refused", {{"drive", desc_.name}, {"rule", rule}, {"protocol", protocol}, {"comid", comid}});
    return nvme_status::kInvalidField;
}

// Serves three addresses in turn: the protocol list, discovery, and the reply waiting on the
// drive's own ComID. The buffer is cleared first, so refused and short answers leave zeros in the
// rest of it.
uint16_t OpalModel::if_recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len) {
    std::memset(out, 0, len);
    if (desc_.kind == OpalKind::kNone) return 0;  // the kind never changes
    if (protocol == 0x00 && comid == 0x0000) {
        // Security protocol information: the list of the protocols this TPer speaks.
        constexpr uint8_t kList[] = {0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x01};
        std::memcpy(out, kList, std::min<size_t>(len, sizeof kList));
        return 0;
    }
    if (protocol == 0x01 && comid == 0x0001) {
        // Discovery is built and answered within this call, so a hold_ms from a fault rule has no
        // effect on it.
        const OpalProfile p = profile_for(desc_, "Discovery", comid);
        std::lock_guard lock(mu_);
        opal_discovery(desc_, p, out, len);
        return 0;
    }
    // As a TPer does: a protocol it does not speak, or a ComID that is not its own, fails the
    // command with Invalid Field in Command.
    if (protocol != 0x01) return refuse("protocol", protocol, comid);
    // A TPer-only drive answers discovery but has no session ComID, so even the base ComID is
    // refused.
    if (comid != desc_.base_comid || desc_.kind == OpalKind::kTperOnly) return refuse("comid", protocol, comid);
    std::lock_guard lock(mu_);
    auto it = pending_.find(comid);
    // Nothing pending: an empty ComPacket of this ComID; a reply still in the works shows as
    // outstanding data, which tells the host to ask again.
    if (it == pending_.end() || clock::now_ns() < it->second.ready_ns) {
        // The ComPacket header takes 20 bytes; a smaller buffer just stays zero. The length at
        // offset 16 also stays zero, which makes the packet empty.
        if (len >= 20) {
            be::put16(out + 4, comid);
            if (it != pending_.end()) be::put32(out + 8, 1);
        }
        return 0;
    }
    const std::vector<uint8_t>& f = it->second.frame;
    std::memcpy(out, f.data(), std::min<size_t>(len, f.size()));
    // A reply can be fetched once. If the buffer was smaller than the frame, the remainder is
    // dropped with it and a second receive finds nothing pending.
    pending_.erase(it);
    return 0;
}

// Checks the frame, runs the method at once and leaves the reply for a later if_recv. A method
// that fails still returns 0 here, because its status travels inside the reply; only a malformed
// or misaddressed frame fails the command itself.
uint16_t OpalModel::if_send(uint8_t protocol, uint16_t comid, const uint8_t* data, uint32_t len) {
    if (desc_.kind == OpalKind::kNone) return 0;
    if (protocol != 0x01) return refuse("protocol", protocol, comid);
    if (comid != desc_.base_comid || desc_.kind == OpalKind::kTperOnly) return refuse("comid", protocol, comid);
    // A ComPacket whose lengths do not hold together, or that names another ComID than the
    // command carries, is not taken.
    std::vector<uint8_t> payload;
    // Must come before the ComID is read from the frame, as it proves that the header bytes are
    // there.
    if (!frame_payload(data, len, payload)) return refuse("frame", protocol, comid);
    if (be::get(data, 4, 2) != comid) return refuse("frame_comid", protocol, comid);
    const OpalProfile p = profile_for(desc_, method_name(payload), comid);
    std::lock_guard lock(mu_);
    std::vector<uint8_t> reply = handle_frame(data, len, p);
    // An empty result means the TPer stays silent. A reply already pending from an earlier send is
    // then left in place.
    if (reply.empty()) return 0;
    // There is one slot per ComID, so a new reply replaces an unread one. The delay is turned from
    // milliseconds into nanoseconds: 5 ms becomes 5000000. Only the answer waits; the session or
    // range has already changed.
    pending_[comid] = Pending{std::move(reply), clock::now_ns() + uint64_t(p.reply_delay_ms) * 1000000};
    return 0;
}

// Runs with mu_ held and dispatches one frame to the session or range code. An empty vector means
// no answer at all, as for a payload that is not a method call; a call that is understood but
// refused gets a reply with a status.
std::vector<uint8_t> OpalModel::handle_frame(const uint8_t* frame, uint32_t len, const OpalProfile& p) {
    std::vector<uint8_t> payload;
    if (!frame_payload(frame, len, payload)) return {};
    const uint32_t tsn = be::get32(frame + 20);
    const uint32_t hsn = be::get32(frame + 24);

    if (!payload.empty() && payload[0] == opal::kEndOfSession) {
        // Ending a session needs its TSN, so a stale or foreign number neither closes the session
        // nor draws an answer.
        if (!session_ || tsn != session_tsn_) return {};
        session_ = false;
        trace::emit("opal.session", {{"drive", desc_.name}, {"open", false}});
        return build_reply(tsn, hsn, {opal::kEndOfSession}, p);
    }
    std::vector<Token> tokens;
    if (!opal::tokenize(payload.data(), uint32_t(payload.size()), tokens) || tokens.size() < 3 ||
        !tokens[0].is(opal::kCall))
        return {};
    if (is_uid(tokens[1], kSmUid) && is_uid(tokens[2], kStartSessionUid))
        return build_reply(0, hsn, start_session(payload, p), p);
    std::vector<uint8_t> body;
    // Set on the global range is the one method served inside a session. Both UIDs must match, so
    // Set on another object gets the failure status, even when no session is open.
    const bool set_range = is_uid(tokens[1], kGlobalRangeUid) && is_uid(tokens[2], kSetMethodUid);
    if (!set_range) {
        // Get, Authenticate, Revert, Activate and the rest are not served by this model.
        body = method_reply(kStatusFail);
    } else if (!session_ || tsn != session_tsn_) {
        body = method_reply(kStatusNotAuthorized);
    } else {
        body = set_global_range(payload, p);
    }
    return build_reply(tsn, hsn, body, p);
}

// Parses the parameters, checks the SP, the authority and the PIN in that order, and opens the
// session only after all three pass. A refusal leaves an already open session untouched.
std::vector<uint8_t> OpalModel::start_session(const std::vector<uint8_t>& payload, const OpalProfile& p) {
    std::vector<Token> t;
    opal::tokenize(payload.data(), uint32_t(payload.size()), t);
    // Positional: HSN, SPID, Write; then named: 0 HostChallenge, 3 HostSigningAuthority.
    std::vector<const Token*> positional;
    const Token* challenge = nullptr;
    const Token* authority = nullptr;
    // Tokens 0 to 2 are the call and its two UIDs, which handle_frame has already checked for.
    size_t i = 3;
    if (i < t.size() && t[i].is(opal::kStartList)) ++i;
    for (; i < t.size() && !t[i].is(opal::kEndList); ++i) {
        // A named parameter is four tokens: start, key, value, end. Skipping three here plus the
        // loop's own step moves past it, so its value is not counted as positional.
        if (t[i].is(opal::kStartName) && i + 3 < t.size() && t[i + 3].is(opal::kEndName)) {
            if (t[i + 1].kind == Token::Kind::kUint && t[i + 1].value == 0) challenge = &t[i + 2];
            if (t[i + 1].kind == Token::Kind::kUint && t[i + 1].value == 3) authority = &t[i + 2];
            i += 3;
            continue;
        }
        positional.push_back(&t[i]);
    }
    uint32_t host_sn = 0;
    // Captures host_sn by reference, so calls made before it is assigned still work. A refusal
    // sends an empty parameter list followed by its status, and the session numbers appear only on
    // success.
    auto reply = [&](uint8_t status) {
        std::vector<uint8_t> body{opal::kCall};
        opal::put_bytes(body, kSmUid, 8);
        opal::put_bytes(body, kSyncSessionUid, 8);
        body.push_back(opal::kStartList);
        if (status == kStatusSuccess) {
            opal::put_uint(body, host_sn);
            if (p.tsn == OpalProfile::Tsn::kNineBytes) {
                // Integers of more than 8 bytes are legal atoms that no host needs to take.
                body.insert(body.end(), {0x89, 0, 0, 0, 0, 0});
                body.insert(body.end(), {uint8_t(session_tsn_ >> 24), uint8_t(session_tsn_ >> 16),
                                         uint8_t(session_tsn_ >> 8), uint8_t(session_tsn_)});
            } else {
                opal::put_uint(body, session_tsn_);
            }
        }
        body.push_back(opal::kEndList);
        put_status(body, status);
        return body;
    };
    // An Enterprise TPer has its own Locking SP and no Admin1: the Opal SP is not there.
    if (positional.size() < 3 || positional[0]->kind != Token::Kind::kUint ||
        !is_uid(*positional[1], kLockingSpUid) || desc_.kind == OpalKind::kEnterprise)
        return reply(kStatusInvalidParameter);
    host_sn = uint32_t(positional[0]->value);
    if (!authority || !is_uid(*authority, kAdmin1Uid)) return reply(kStatusNotAuthorized);
    // An empty password sends no HostChallenge, which matches only an empty PIN.
    const std::vector<uint8_t> given =
        challenge && challenge->kind == Token::Kind::kBytes ? challenge->bytes : std::vector<uint8_t>{};
    if (given != desc_.admin1_pin) {
        trace::emit("opal.session", {{"drive", desc_.name}, {"open", false}, {"refused", "credential"}});
        return reply(kStatusNotAuthorized);
    }
    // A start that succeeds while a session is open simply takes it over; there is no busy answer.
    session_ = true;
    session_hsn_ = host_sn;
    // Later frames are matched against this number. With the kEqualsHsn profile an HSN of 5 gives
    // TSN 5; otherwise the drive's configured value is used for each session.
    session_tsn_ = p.tsn == OpalProfile::Tsn::kEqualsHsn ? host_sn : desc_.tsn;
    trace::emit("opal.session", {{"drive", desc_.name}, {"open", true}, {"tsn", session_tsn_}, {"hsn", host_sn}});
    return reply(kStatusSuccess);
}

std::vector<uint8_t> OpalModel::set_global_range(const std::vector<uint8_t>& payload, const OpalProfile& p) {
    // Refuses before parsing, so the range stays as it was; set_truncated below is the opposite
    // case.
    if (p.set_fail) return method_reply(kStatusFail);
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
    save_range_locked();
    // The change is made; only the answer is cut short.
    if (p.set_truncated) return {opal::kStartList, opal::kEndList};
    return method_reply(kStatusSuccess);
}

// Wraps a payload in the three headers, each length counting what follows it. For 10 payload bytes
// padded is 12: the subpacket states the unpadded 10, the packet 24, the ComPacket 48, and the
// frame is 68 bytes long.
std::vector<uint8_t> OpalModel::build_reply(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload,
                                            const OpalProfile& p) const {
    const uint32_t padded = uint32_t((payload.size() + 3) / 4 * 4);
    std::vector<uint8_t> frame(kHeaderBytes + padded, 0);
    be::put16(&frame[4], desc_.base_comid);
    // The oversize value changes only the stated length; the frame itself keeps its true size.
    be::put32(&frame[16], p.compacket_beyond_buffer ? kOversizeComPacket : 24 + 12 + padded);
    be::put32(&frame[20], tsn);
    be::put32(&frame[24], hsn);
    be::put32(&frame[40], 12 + padded);
    be::put32(&frame[52], uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderBytes);
    return frame;
}

}  // namespace lumra::sim
