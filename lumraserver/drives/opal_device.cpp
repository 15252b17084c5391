/*
 * Unlocks a self-encrypting drive over its security protocol: it reads the features the drive
 * reports, opens an authenticated session, clears the read and write locks of the global range and
 * ends the session. Discovery0 must run first, because the locking checks and the ComID of the
 * session commands come from what it stores. Outcomes travel on two channels: return values carry
 * driver and local errors, while last_status carries the method status of the last decoded reply.
 * Each command is built in a 4096-byte buffer, sent, and followed by a pause before the answer is
 * polled into the same buffer.
 */
#include "opal_device.h"

#include <chrono>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "lumraserver/host/server_config.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/logger.h"
#include "opal_packet.h"
#include "opal_pwd_hash.h"
#include "opal_uids.h"

namespace {

constexpr uint32_t kDiscoveryBytes = 2048;
constexpr uint32_t kSessionBytes = 4096;
constexpr uint8_t kSecurityProtocolTcg = 1;
// Descriptors start after the 48-byte discovery header.
constexpr size_t kFirstDescriptor = 48;
// A TPer that has not finished its answer reports outstanding data in an empty ComPacket;
// it is asked again every 50 ms, for at most this long.
constexpr int kReplyPolls = 100;
constexpr auto kReplyWait = std::chrono::milliseconds(50);

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened before shifting: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Copies the smallest of the feature's size, the bytes left in the buffer and the descriptor's
// length. Clearing first makes the missing bytes of a short descriptor read as zero.
// feature.length keeps the received value even when it exceeds N: a length of 12 for an 8-byte
// feature stores 8 bytes and records 12.
template <size_t N>
void store(OpalFeature<N>& feature, const uint8_t* data, size_t available, uint8_t length) {
    feature.data.fill(0);
    feature.length = length;
    std::memcpy(feature.data.data(), data, std::min<size_t>({N, available, length}));
}

std::unique_ptr<COpalNamePair> pair(uint8_t name, std::unique_ptr<COpalData> value) {
    return std::make_unique<COpalNamePair>(COpalDataAtom::uint8(name), std::move(value));
}

std::unique_ptr<COpalDataAtom> atom(const COpalDataAtom& a) {
    return std::make_unique<COpalDataAtom>(a);
}

}  // namespace

std::vector<uint8_t> opal_credential_salt() {
    // sizeof counts the terminating zero of the literal, hence the - 1; the assertion catches a
    // built-in salt of another length at compile time.
    constexpr size_t kSaltBytes = sizeof lumra::kDefaultOpalSalt - 1;
    static_assert(kSaltBytes == 20);
    std::string salt = lumra::LumraServerConfig().get_global_text("opal_salt");
    // The length is counted in bytes, so a 20-character setting with multi-byte characters is
    // rejected. The salt enters every derived credential: changing it makes the same key yield a
    // different credential.
    if (salt.size() != kSaltBytes) {
        lumra::log()->warn("Setting opal_salt is not {} bytes long; using the built-in salt",
                           kSaltBytes);
        salt = lumra::kDefaultOpalSalt;
    }
    return std::vector<uint8_t>(salt.begin(), salt.end());
}

// last_status starts as FAIL, so an object that has not yet decoded a reply doesn't report
// success.
CLumraOpalDevice::CLumraOpalDevice(std::shared_ptr<LumraHandle> kernel, int32_t target_in,
                                   int32_t extra_in)
    : last_status(kOpalStatusFail),
      target(target_in),
      extra(extra_in),
      invoker(std::make_unique<COpalWinInvoker>(std::move(kernel))) {
    invoker->Open();
}

CLumraOpalDevice::~CLumraOpalDevice() = default;

// Returns the driver's error or 0. A drive that reports no descriptors also gives 0; ssc then
// stays 0, LockingEnabled answers false and GetBaseComID returns 0.
int CLumraOpalDevice::Discovery0() {
    std::vector<uint8_t> buf(kDiscoveryBytes, 0);
    if (const uint32_t rc = invoker->DriverSecurityReceive(
            static_cast<uint32_t>(target), buf.data(), kDiscoveryBytes, kSecurityProtocolTcg, 1);
        rc != 0)
        return static_cast<int>(rc);
    // The TPer's lengths are outside input: nothing is read past the buffer.
    const size_t total = std::min<size_t>(be32(buf.data()), kDiscoveryBytes);
    size_t at = kFirstDescriptor;
    // A descriptor has a 4-byte header: the feature code in two bytes, one byte not used here, and
    // the data length. A zero length ends the walk, which is also what the zero-filled rest of the
    // buffer looks like.
    if (at + 4 > kDiscoveryBytes || buf[at + 3] == 0) return 0;
    while (at < total && at + 4 <= kDiscoveryBytes) {
        const uint16_t code = be16(&buf[at]);
        const uint8_t length = buf[at + 3];
        const uint8_t* data = &buf[at + 4];
        // Can't wrap below zero, because the loop condition has already checked that the 4-byte
        // header fits.
        const size_t available = kDiscoveryBytes - (at + 4);
        switch (code) {
            case 0x0001:
                store(tper, data, available, length);
                break;
            case 0x0002:
                store(locking, data, available, length);
                break;
            case 0x0003:
                store(geometry, data, available, length);
                break;
            case 0x0100:
                store(enterprise, data, available, length);
                break;
            case 0x0200:
                store(opal1, data, available, length);
                break;
            case 0x0201:
                store(single_user, data, available, length);
                break;
            case 0x0202:
                store(datastore, data, available, length);
                break;
            case 0x0203:
                store(opal2, data, available, length);
                break;
            default:
                break;
        }
        // The highest code wins, whatever the order of the descriptors: a drive reporting both
        // 0x0200 and 0x0203 is handled as 0x0203.
        if ((code == 0x0100 || code == 0x0200 || code == 0x0203) && code > ssc) ssc = code;
        // The length excludes the header: a descriptor at 48 with 16 data bytes is followed by one
        // at 68.
        at += 4 + length;
        if (at + 4 > kDiscoveryBytes || buf[at + 3] == 0) break;
    }
    return 0;
}

// The ComID is the first two data bytes of the descriptor that ssc selected, so it is 0 until
// Discovery0 has found one of the three classes.
uint16_t CLumraOpalDevice::GetBaseComID() const {
    switch (ssc) {
        case 0x0100:
            return be16(enterprise.data.data());
        case 0x0200:
            return be16(opal1.data.data());
        case 0x0203:
            return be16(opal2.data.data());
        default:
            return 0;
    }
}

// The locked bit counts only while locking is enabled: a flag byte of 0x06 means locked, while
// 0x04 alone and 0x02 alone both give false.
bool CLumraOpalDevice::IsLocked() {
    if (!LockingEnabled()) return false;
    return (locking.data[0] & 0x04) != 0;
}

bool CLumraOpalDevice::LockingEnabled() {
    if (ssc != 0x0100 && ssc != 0x0200 && ssc != 0x0203) return false;
    return (locking.data[0] & 0x02) != 0;
}

uint32_t CLumraOpalDevice::receive_reply(uint8_t* buffer, uint32_t length, uint16_t comid) {
    for (int poll = 0;; ++poll) {
        // Cleared before every attempt, so a shorter answer can't be read together with bytes of
        // the previous one or of the frame that was sent.
        std::memset(buffer, 0, length);
        const uint32_t rc = invoker->DriverSecurityReceive(static_cast<uint32_t>(target), buffer,
                                                           length, kSecurityProtocolTcg, comid);
        if (rc != 0) return rc;
        const bool pending = COpalResponse::compacket_length(buffer, length) == 0 &&
                             COpalResponse::outstanding_data(buffer, length) != 0;
        // Running out of polls also returns 0. The caller then decodes the empty ComPacket, which
        // holds no method status. With 100 polls there are 99 pauses of 50 ms, just under five
        // seconds.
        if (!pending || poll + 1 >= kReplyPolls) return 0;
        lumra::clock::sleep_for(kReplyWait);
    }
}

// A return of 0 means only that the exchange worked; the session exists only if last_status is 0
// as well. tsn is set on success, zeroed when the receive fails, and otherwise left as the caller
// passed it.
int CLumraOpalDevice::StartSession(uint32_t& tsn, uint32_t hsn, uint32_t sp, bool write,
                                   const std::string& password) {
    const uint16_t comid = GetBaseComID();
    CCmdStartSession cmd(comid);
    COpalList& params = cmd.payload.params;
    // The first three parameters are positional, so their order matters. The optional ones follow
    // as named values, 0 for the credential and 3 for the signing authority; an empty password
    // leaves out only the credential.
    params.add(COpalDataAtom::uint32(hsn));
    params.add(COpalDataAtom::uid(opal_object_uid(sp)));
    params.add(COpalDataAtom::uint8(write ? 1 : 0));
    if (!password.empty()) {
        // Every copy of the key and of the credential is wiped before its memory goes back:
        // these, the atoms that carry the credential and the frame.
        std::vector<uint8_t> credential(32, 0);
        COpalPwdHashOpenSSL hasher;
        std::vector<uint8_t> key(password.begin(), password.end());
        const std::vector<uint8_t> salt = opal_credential_salt();
        const int hashed = hasher.hash(key, kOpalCredentialIterations, salt, credential);
        // Wiped before the result is looked at, so the failure path is covered too.
        OPENSSL_cleanse(key.data(), key.size());
        if (hashed != 0) {
            OPENSSL_cleanse(credential.data(), credential.size());
            last_status = kOpalStatusFail;
            return static_cast<int>(kOpalErrorInternal);
        }
        // 32 bytes is the most an atom holds; a longer credential would leave it empty.
        params.add(pair(0, atom(COpalDataAtom::bytes(credential.data(), credential.size()))));
        OPENSSL_cleanse(credential.data(), credential.size());
    }
    params.add(pair(3, atom(COpalDataAtom::uid(opal_object_uid(kUidAdmin1)))));

    std::vector<uint8_t> buf(kSessionBytes, 0);
    const size_t built = cmd.build(buf.data(), buf.size());
    // The credential stays in the frame only as long as it is needed.
    params.clear();
    // Tested only after the clear, so the atoms are wiped even when the frame could not be built.
    if (built == 0) return static_cast<int>(kOpalErrorInternal);
    const uint32_t sent = invoker->DriverSecuritySend(static_cast<uint32_t>(target), buf.data(),
                                                      kSessionBytes, kSecurityProtocolTcg, comid);
    // Comes before the check of `sent` so that a failed send leaves no credential behind either.
    OPENSSL_cleanse(buf.data(), buf.size());
    if (sent != 0) return static_cast<int>(sent);

    lumra::clock::sleep_for(kReplyWait);
    if (const uint32_t rc = receive_reply(buf.data(), kSessionBytes, comid); rc != 0) {
        tsn = 0;
        return static_cast<int>(rc);
    }
    COpalSessionResp reply(buf.data(), buf.size());
    last_status = reply.status();
    if (last_status == 0) {
        const auto session = reply.tsn();
        // A session number the host cannot use is no session.
        if (!session)
            last_status = kOpalStatusFail;
        else
            tsn = *session;
    }
    return 0;
}

// Best effort: errors are dropped and the reply is fetched but not decoded, so last_status still
// tells how the preceding method went.
void CLumraOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
    const uint16_t comid = GetBaseComID();
    CCmdEndSession cmd(hsn, tsn, comid);
    std::vector<uint8_t> buf(kSessionBytes, 0);
    if (cmd.build(buf.data(), buf.size()) == 0) return;
    if (invoker->DriverSecuritySend(static_cast<uint32_t>(target), buf.data(), kSessionBytes,
                                    kSecurityProtocolTcg, comid) != 0)
        return;
    lumra::clock::sleep_for(kReplyWait);
    receive_reply(buf.data(), kSessionBytes, comid);
}

int CLumraOpalDevice::UnlockGlobalRange(const std::string& password) {
    uint32_t tsn = 0;
    const uint32_t hsn = kOpalHostSessionNumber;
    if (const int rc = StartSession(tsn, hsn, kUidLockingSp, true, password); rc != 0) return rc;
    // The exchange worked but the TPer refused the session, for instance because of a wrong
    // credential. There is no session to end, so returning here is correct.
    if (last_status != 0) return static_cast<int>(kOpalErrorLogonNotGranted);

    const uint16_t comid = GetBaseComID();
    CLockGlobalRange cmd(hsn, tsn, comid);
    auto values = std::make_unique<COpalList>();
    // Both flags go into one Set call. The parameter encodes as F2 01 F0 F2 07 00 F3 F2 08 00 F3
    // F1 F3: name 1 holding a list that sets columns 7 and 8 to 0.
    values->add(pair(7, atom(COpalDataAtom::uint8(0))));  // ReadLocked
    values->add(pair(8, atom(COpalDataAtom::uint8(0))));  // WriteLocked
    cmd.payload.params.add(pair(1, std::move(values)));   // Values

    // From here on the session is open. Failures are collected in result instead of returned, so
    // that each path reaches EndSession.
    int result = 0;
    std::vector<uint8_t> buf(kSessionBytes, 0);
    if (cmd.build(buf.data(), buf.size()) == 0) {
        result = static_cast<int>(kOpalErrorInternal);
    } else if (const uint32_t sent =
                   invoker->DriverSecuritySend(static_cast<uint32_t>(target), buf.data(),
                                               kSessionBytes, kSecurityProtocolTcg, comid);
               sent != 0) {
        result = static_cast<int>(sent);
    } else {
        lumra::clock::sleep_for(kReplyWait);
        if (const uint32_t rc = receive_reply(buf.data(), kSessionBytes, comid); rc != 0) {
            result = static_cast<int>(rc);
        } else {
            COpalMethodResp reply(buf.data(), buf.size());
            last_status = reply.status();
            if (last_status != 0) result = static_cast<int>(kOpalErrorInternal);
        }
    }
    EndSession(hsn, tsn);
    return result;
}

void lumra_register_opal_device() {
    // Each call creates a new device, whose constructor opens its own invoker; the instance number
    // becomes the target of its driver calls.
    lumra_os_set_sed_device_factory([](const std::shared_ptr<LumraHandle>& kernel,
                                       uint32_t instance, int extra) {
        return std::make_unique<CLumraOpalDevice>(kernel, static_cast<int32_t>(instance), extra);
    });
}
