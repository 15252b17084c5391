// How security protocol data reaches a self-encrypting drive: through the kernel driver,
// which relays IF-SEND and IF-RECV to the controller behind a kernel instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumraserver/platform/driver_handle.h"

// Win32 results of the transport.
inline constexpr uint32_t kOpalErrorNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
inline constexpr uint32_t kOpalErrorNotSupported = 50;    // ERROR_NOT_SUPPORTED

class COpalInvoker {
  public:
    virtual ~COpalInvoker() = default;
    virtual uint32_t Open() = 0;
    virtual void Close() = 0;
    // (target instance, buffer, length, security protocol, ComID): 0, 1167 when the
    // transport is not open, or the system error of the failed command.
    virtual uint32_t AtaTrustedSend(uint32_t target, const uint8_t* buffer, uint32_t length,
                                    uint8_t protocol, uint16_t comid) = 0;
    virtual uint32_t ScsiSecurityProtocolOut(uint32_t target, const uint8_t* buffer,
                                             uint32_t length, uint8_t protocol, uint16_t comid) = 0;
    virtual uint32_t DriverSecuritySend(uint32_t target, const uint8_t* buffer, uint32_t length,
                                        uint8_t protocol, uint16_t comid) = 0;
    virtual uint32_t AtaTrustedReceive(uint32_t target, uint8_t* buffer, uint32_t length,
                                       uint8_t protocol, uint16_t comid) = 0;
    virtual uint32_t ScsiSecurityProtocolIn(uint32_t target, uint8_t* buffer, uint32_t length,
                                            uint8_t protocol, uint16_t comid) = 0;
    virtual uint32_t DriverSecurityReceive(uint32_t target, uint8_t* buffer, uint32_t length,
                                           uint8_t protocol, uint16_t comid) = 0;
};

class COpalWinInvoker : public COpalInvoker {
  public:
    // On the driver's handle, which the invoker never closes.
    explicit COpalWinInvoker(std::shared_ptr<LumraHandle> kernel);
    // On a device it opens itself.
    explicit COpalWinInvoker(std::string device_path);
    ~COpalWinInvoker() override;

    uint32_t Open() override;
    void Close() override;
    // The pass-through forms go to a disk's own stack, which this system never uses: the
    // drives it unlocks are reached through the driver's relay alone.
    uint32_t AtaTrustedSend(uint32_t, const uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return kOpalErrorNotSupported;
    }
    uint32_t ScsiSecurityProtocolOut(uint32_t, const uint8_t*, uint32_t, uint8_t,
                                     uint16_t) override {
        return kOpalErrorNotSupported;
    }
    uint32_t DriverSecuritySend(uint32_t target, const uint8_t* buffer, uint32_t length,
                                uint8_t protocol, uint16_t comid) override;
    uint32_t AtaTrustedReceive(uint32_t, uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return kOpalErrorNotSupported;
    }
    uint32_t ScsiSecurityProtocolIn(uint32_t, uint8_t*, uint32_t, uint8_t, uint16_t) override {
        return kOpalErrorNotSupported;
    }
    uint32_t DriverSecurityReceive(uint32_t target, uint8_t* buffer, uint32_t length,
                                   uint8_t protocol, uint16_t comid) override;

  private:
    bool usable() const;

    std::string device_path_;  // empty when built on a handle
    std::shared_ptr<LumraHandle> handle_;
    bool external_ = false;
    bool open_ = false;
};
