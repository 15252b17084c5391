// A self-encrypting drive that follows the TCG Opal (or Enterprise) security subsystem class,
// as the drive layer unlocks it: Level 0 Discovery, whether locking is enabled and the drive
// locked, and the unlock of the global locking range in a session to the Locking SP as Admin1
// with a credential derived from the drive's key. One object serves one query or one unlock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumraserver/platform/sed.h"
#include "opal_transport.h"

inline constexpr uint32_t kOpalErrorLogonNotGranted = 1380;  // ERROR_LOGON_TYPE_NOT_GRANTED
inline constexpr uint32_t kOpalErrorInternal = 1359;         // ERROR_INTERNAL_ERROR

// The host session number of every session the drive layer opens.
inline constexpr uint32_t kOpalHostSessionNumber = 257;

template <size_t N>
struct OpalFeature {
    std::array<uint8_t, N> data{};
    uint32_t length = 0;  // the descriptor's length byte as received
};

class CLumraOpalDevice : public SedDevice {
  public:
    CLumraOpalDevice(std::shared_ptr<LumraHandle> kernel, int32_t target, int32_t extra);
    ~CLumraOpalDevice() override;

    int Discovery0() override;
    bool IsLocked() override;
    bool LockingEnabled() override;
    int UnlockGlobalRange(const std::string& password) override;
    int last_method_status() const override { return static_cast<int>(last_status); }

    uint16_t GetBaseComID() const;
    // Transport result; the reply's method status goes to last_status.
    int StartSession(uint32_t& tsn, uint32_t hsn, uint32_t sp, bool write,
                     const std::string& password);
    void EndSession(uint32_t hsn, uint32_t tsn);

    uint32_t last_status;
    OpalFeature<8> tper;
    OpalFeature<8> locking;  // data byte 0: the locking flags
    OpalFeature<24> geometry;
    OpalFeature<16> enterprise;
    OpalFeature<8> single_user;
    OpalFeature<4> opal1;
    OpalFeature<16> opal2;
    OpalFeature<8> datastore;
    uint16_t ssc = 0;
    int32_t target;
    int32_t extra;
    std::unique_ptr<COpalInvoker> invoker;

  private:
    // Receives a reply into the buffer, asking again while the TPer reports that its answer
    // is still outstanding.
    uint32_t receive_reply(uint8_t* buffer, uint32_t length, uint16_t comid);
};

// The 20-byte salt of the credential derivation, the same for every drive and run: the
// server setting "opal_salt" (its bytes), or the built-in value when the setting is not 20
// bytes long (logged).
std::vector<uint8_t> opal_credential_salt();
inline constexpr uint32_t kOpalCredentialIterations = 75000;

// Makes the platform layer's SED probe and unlock use CLumraOpalDevice.
void lumra_register_opal_device();
