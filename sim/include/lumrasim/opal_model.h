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

#include <nlohmann/json.hpp>

namespace lumra::sim {

struct Machine;

enum class OpalKind { kNone, kTperOnly, kOpal2, kOpal1, kEnterprise };

// Locking feature flags of the discovery descriptor (byte 0 of its data).
inline constexpr uint8_t kOpalLockingSupported = 0x01;
inline constexpr uint8_t kOpalLockingEnabled = 0x02;
inline constexpr uint8_t kOpalLocked = 0x04;
inline constexpr uint8_t kOpalMediaEncryption = 0x08;
inline constexpr uint8_t kOpalMbrEnabled = 0x10;
inline constexpr uint8_t kOpalMbrDone = 0x20;

// Misbehaviours of real TPers that the host must survive. Each is a description option
// ("profiles": [...], "reply_delay_ms") or, for one call, a fault rule on "opal.<method>" with
// the action {"profile": "<name>"} (names as in the comments) or {"hold_ms": n}.
struct OpalProfile {
    enum class Discovery {
        kNormal,
        kLengthBeyondBuffer,    // "discovery_length_beyond_buffer": total length past 2048
        kDescriptorPastBuffer,  // "descriptor_past_buffer": descriptors chained past the buffer
        kZeroFirstDescriptor,   // "zero_first_descriptor": the first length byte is 0
    } discovery = Discovery::kNormal;
    enum class Tsn {
        kNormal,
        kNineBytes,  // "tsn_9_bytes": the TSN as a 9-byte integer atom
        kEqualsHsn,  // "tsn_equals_hsn": the session gets the host's number as its TSN
    } tsn = Tsn::kNormal;
    bool compacket_beyond_buffer = false;  // "compacket_beyond_buffer": replies claim 64 KiB
    bool set_fail = false;                 // "set_fail": Set answers 0x3F and changes nothing
    bool set_truncated = false;            // "set_truncated": Set's reply stops before F9
    uint32_t reply_delay_ms = 0;           // slow TPer: a reply is ready this sim time later
};

struct OpalDesc {
    OpalKind kind = OpalKind::kNone;
    std::string name;  // the drive's name in the machine ("nvme3", "sas0"): keys its lock state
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
    OpalProfile profile;
};

// The Opal settings of a drive of the machine: its own "opal" entry (NVMe controllers and
// SCSI disks), overlaid by the machine's "opal" section under its name; null when the drive
// carries no TPer.
nlohmann::json opal_settings(const Machine& machine, const std::string& name);
// The model description of those settings (the drive's name included). Unknown profile names
// and malformed values throw MachineError.
OpalDesc opal_desc_from_json(const std::string& name, const nlohmann::json& settings);

// The global range's lock state as this boot of the machine last left it: the described state
// at the first look of a boot, relocked by LockOnReset when an earlier boot left it open.
// Shared by every process, so a drive on the system driver refuses its media like the one the
// miniport serves.
struct OpalRangeState {
    bool read_lock_enabled = false, write_lock_enabled = false;
    bool read_locked = false, write_locked = false;
    bool read_refused() const { return read_lock_enabled && read_locked; }
    bool write_refused() const { return write_lock_enabled && write_locked; }
};
OpalRangeState opal_range_state(const OpalDesc& desc);
// Records a range state the TPer moved to (unlock, power cycle) for the other processes.
void opal_save_range_state(const std::string& name, const OpalRangeState& state);
// Media access of a named drive of the current machine (false/false without a TPer).
OpalRangeState opal_media_state(const std::string& name);

class OpalModel {
public:
    explicit OpalModel(OpalDesc desc);

    // IF-SEND and IF-RECV, with the NVMe status of the security command: a protocol other
    // than 0x01 (and 0x00 for the protocol list on receive), a ComID other than the TPer's
    // own (0x0001 for discovery), and on send a ComPacket whose lengths do not hold together
    // or that names another ComID, give Invalid Field in Command (traced "opal.refused").
    // A well-framed method the TPer does not understand is answered, not refused.
    uint16_t if_send(uint8_t protocol, uint16_t comid, const uint8_t* data, uint32_t len);
    // IF-RECV into `out` (zero-filled first); `len` bytes are always written.
    uint16_t if_recv(uint8_t protocol, uint16_t comid, uint8_t* out, uint32_t len);

    // Media access rules of the global range.
    bool read_locked() const;
    bool write_locked() const;
    // Power cycle: the range relocks when LockOnReset is set; open sessions end.
    void power_cycle();

    OpalKind kind() const { return desc_.kind; }
    uint8_t locking_flags() const;
    bool session_open() const;

private:
    uint16_t refuse(const char* rule, uint8_t protocol, uint16_t comid) const;
    struct Pending {
        std::vector<uint8_t> frame;
        uint64_t ready_ns = 0;  // sim time from which a receive gets it
    };
    std::vector<uint8_t> handle_frame(const uint8_t* frame, uint32_t len, const OpalProfile& p);
    std::vector<uint8_t> start_session(const std::vector<uint8_t>& payload, const OpalProfile& p);
    std::vector<uint8_t> set_global_range(const std::vector<uint8_t>& payload, const OpalProfile& p);
    std::vector<uint8_t> build_reply(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload,
                                     const OpalProfile& p) const;
    void recompute_locked_flag();
    void save_range_locked() const;

    mutable std::mutex mu_;
    OpalDesc desc_;                       // guarded by mu_ (lock state moves)
    bool session_ = false;                // guarded by mu_
    uint32_t session_tsn_ = 0;            // guarded by mu_
    uint32_t session_hsn_ = 0;            // guarded by mu_
    std::map<uint16_t, Pending> pending_;  // guarded by mu_: reply per ComID
};

// Level 0 discovery data of a TPer (the page is 2048 bytes; shorter buffers get its head).
void opal_discovery(const OpalDesc& desc, const OpalProfile& profile, uint8_t* out, uint32_t len);

}  // namespace lumra::sim
