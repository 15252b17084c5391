// The ComPacket / Packet / SubPacket frame of a TCG request, the three commands the unlock
// sends, and the replies it reads. Frame integers are big-endian; the payload starts at 56.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "opal_data.h"

inline constexpr size_t kOpalPayloadOffset = 56;

class COpalCommand {
  public:
    COpalCommand(uint16_t comid, uint32_t hsn, uint32_t tsn, uint32_t method_index,
                 uint32_t invoking_index);
    virtual ~COpalCommand() = default;

    virtual size_t encode_payload(uint8_t* buffer, size_t room) const;
    virtual void write_padding(uint8_t* buffer) const;
    virtual size_t payload_size() const;

    // Bytes written (44 + packet length), 0 when the frame does not fit in room.
    size_t build(uint8_t* buffer, size_t room);

    uint32_t padding = 0;
    uint32_t total = 0;
    uint32_t comid;
    uint32_t hsn;
    uint32_t tsn;
    uint32_t method_index;
    uint32_t invoking_index;
    // The method call (invoking UID, method UID, parameters); the device fills the parameters.
    COpalCmdPayload payload;
};

class CCmdStartSession : public COpalCommand {
  public:
    explicit CCmdStartSession(uint16_t comid);
};

// The EndOfSession token alone.
class CCmdEndSession : public COpalCommand {
  public:
    CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid);
    size_t encode_payload(uint8_t* buffer, size_t room) const override;
    size_t payload_size() const override { return 1; }
};

// Set on the Locking SP's global range.
class CLockGlobalRange : public COpalCommand {
  public:
    CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid);
};

class COpalResponse {
  public:
    virtual ~COpalResponse() = default;
    // Copies the ComPacket (its length + 20 bytes) out of the received buffer: 56, or 0 when
    // the claimed length does not fit the buffer or leaves no room for the headers.
    virtual size_t attach(const uint8_t* buffer, size_t length);
    virtual uint32_t status() const = 0;

    // The claimed ComPacket length of a received buffer, and its outstanding-data field.
    static uint32_t compacket_length(const uint8_t* buffer, size_t length);
    static uint32_t outstanding_data(const uint8_t* buffer, size_t length);

  protected:
    std::vector<uint8_t> copy_;
    const uint8_t* payload_ = nullptr;
    size_t payload_length_ = 0;
};

// The SyncSession reply to StartSession.
class COpalSessionResp : public COpalResponse {
  public:
    COpalSessionResp(const uint8_t* buffer, size_t length);
    uint32_t status() const override { return call.method_status.status; }
    // The TPer session number: the second value of the reply's parameters (the first is the
    // host's number). None when it is missing or not an integer of at most 8 bytes.
    std::optional<uint32_t> tsn() const;

    COpalCmdPayload call;
};

// The reply to a method call: a result list, end of data, a status list.
class COpalMethodResp : public COpalResponse {
  public:
    COpalMethodResp(const uint8_t* buffer, size_t length);
    uint32_t status() const override { return method_status.status; }

    COpalList results;
    COpalMethodStatus method_status;
};
