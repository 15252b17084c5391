// The TCG Opal model of a self-encrypting drive: Level 0 discovery and the Locking SP
// session that unlocks the global range. The drive's security protocol commands (NVMe
// Security Send / Receive, the miniport's security relay) reach it as IF-SEND / IF-RECV.
//
// Frames and tokens are decoded here from the TCG Core and Opal SSC layouts, independently of
// the project's own encoder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumra::sim {

enum class OpalKind { kNone, kTperOnly, kOpal2, kOpal1, kEnterprise };

// Locking feature flags of the discovery descriptor (byte 0 of its data).
inline constexpr uint8_t kOpalLockingSupported = 0x01;
inline constexpr uint8_t kOpalLockingEnabled = 0x02;
inline constexpr uint8_t kOpalLocked = 0x04;
inline constexpr uint8_t kOpalMediaEncryption = 0x08;
inline constexpr uint8_t kOpalMbrEnabled = 0x10;
inline constexpr uint8_t kOpalMbrDone = 0x20;

struct OpalDesc {
    OpalKind kind = OpalKind::kNone;
    uint16_t base_comid = 0x07FE;
    uint16_t num_comids = 1;
    uint8_t locking_flags = kOpalLockingSupported;
    bool read_lock_enabled = false;
    bool write_lock_enabled = false;
    bool read_locked = false;
    bool write_locked = false;
    bool lock_on_reset = false;
    std::vector<uint8_t> admin1_pin;  // the Locking SP's Admin1 credential (32 bytes)
    // Extra SSC descriptors after the main one (profiles with several SSCs).
    std::vector<uint16_t> extra_ssc_codes;
    uint32_t tsn = 0x1001;  // the TSN a new session gets
};

class OpalModel {
public:
    explicit OpalModel(OpalDesc desc);

    // IF-SEND: returns 0 or a Win32-style error (the relay's view); a frame the TPer does not
    // understand is answered, not refused, as a TPer does.
    uint32_t if_send(uint8_t protocol, uint16_t comid, const uint8_t* data, uint32_t len);
    // IF-RECV into `out` (zero-filled first); `len` bytes are always written.
    uint32_t if_recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len);

    // Media access rules of the global range.
    bool read_locked() const;
    bool write_locked() const;
    // Power cycle: the range relocks when LockOnReset is set; open sessions end.
    void power_cycle();

    OpalKind kind() const { return desc_.kind; }
    uint8_t locking_flags() const;
    bool session_open() const;

private:
    void build_discovery(uint8_t* out, uint32_t len) const;
    std::vector<uint8_t> handle_frame(const uint8_t* frame, uint32_t len);
    std::vector<uint8_t> start_session(const std::vector<uint8_t>& payload, uint32_t* tsn_out,
                                       uint32_t* hsn_out);
    std::vector<uint8_t> set_global_range(const std::vector<uint8_t>& payload);
    std::vector<uint8_t> build_reply(uint32_t tsn, uint32_t hsn,
                                     const std::vector<uint8_t>& payload) const;
    void recompute_locked_flag();

    mutable std::mutex mu_;
    OpalDesc desc_;                                     // guarded by mu_ (lock state moves)
    bool session_ = false;                              // guarded by mu_
    uint32_t session_tsn_ = 0;                          // guarded by mu_
    uint32_t session_hsn_ = 0;                          // guarded by mu_
    std::map<uint16_t, std::vector<uint8_t>> pending_;  // guarded by mu_: reply per ComID
};

}  // namespace lumra::sim
