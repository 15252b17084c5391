/*
 * Carries security protocol data to a drive by wrapping each transfer in a small record and
 * passing it to the kernel driver as an ioctl. The invoker works on a shared handle it was given
 * or on a device it opens itself, and Open must come before a transfer in both cases. Failures
 * come back as system error numbers, with 0 kept for success.
 */
#include "opal_transport.h"

#include <cstring>
#include <vector>

#include "lumraserver/platform/driver_ioctl.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/win_api.h"

namespace {

// The bytes are copied in host order, which is the record's little-endian order only on a
// little-endian machine.
void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// u32 target, u8 protocol, u8 0, u16 ComID, then the kind's fields.
void put_relay_head(uint8_t* p, uint32_t target, uint8_t protocol, uint16_t comid) {
    put_le32(p, target);
    p[4] = protocol;
    p[5] = 0;
    put_le16(p + 6, comid);
}

}  // namespace

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<LumraHandle> kernel)
    : handle_(std::move(kernel)), external_(true) {}

COpalWinInvoker::COpalWinInvoker(std::string device_path) : device_path_(std::move(device_path)) {}

COpalWinInvoker::~COpalWinInvoker() { Close(); }

bool COpalWinInvoker::usable() const {
    return open_ && handle_ && handle_->get() != nullptr && handle_->get() != INVALID_HANDLE_VALUE;
}

uint32_t COpalWinInvoker::Open() {
    if (external_) {
        // An unusable shared handle does not fail Open; it leaves open_ false, and the next
        // transfer returns 1167.
        open_ = handle_ && handle_->get() != nullptr && handle_->get() != INVALID_HANDLE_VALUE;
        return 0;
    }
    if (device_path_.empty()) return kOpalErrorNotConnected;
    HANDLE h = CreateFileA(device_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        open_ = false;
        return GetLastError();
    }
    handle_ = std::make_shared<LumraWinHandle>(h);
    open_ = true;
    return 0;
}

void COpalWinInvoker::Close() {
    // A handle given to the invoker belongs to its owner.
    if (!external_) handle_.reset();
    // Cleared for a shared handle too, so transfers are refused until Open is called again.
    open_ = false;
}

uint32_t COpalWinInvoker::DriverSecuritySend(uint32_t target, const uint8_t* buffer,
                                             uint32_t length, uint8_t protocol, uint16_t comid) {
    if (!usable()) return kOpalErrorNotConnected;
    // The data starts at 12 and four zero bytes follow it: a 60-byte frame makes a 76-byte record.
    std::vector<uint8_t> record(size_t{length} + 16, 0);
    put_relay_head(record.data(), target, protocol, comid);
    put_le32(record.data() + 8, length);
    if (length) std::memcpy(record.data() + 12, buffer, length);
    int32_t err = 0;
    // A failed call may leave err at 0, which would read as success, so 1167 takes its place.
    if (!lumra_os_ioctl(handle_->get(), IOCTL_SECURITY_SEND, record.data(),
                        static_cast<uint32_t>(record.size()), nullptr, 0, &err))
        return err ? static_cast<uint32_t>(err) : kOpalErrorNotConnected;
    return 0;
}

uint32_t COpalWinInvoker::DriverSecurityReceive(uint32_t target, uint8_t* buffer, uint32_t length,
                                                uint8_t protocol, uint16_t comid) {
    if (!usable()) return kOpalErrorNotConnected;
    // Only the first 8 bytes are filled. The reply goes straight to the caller's buffer, whose
    // size is passed to the ioctl, and the number of bytes received is not reported.
    uint8_t record[16] = {};
    put_relay_head(record, target, protocol, comid);
    int32_t err = 0;
    if (!lumra_os_ioctl(handle_->get(), IOCTL_SECURITY_RECEIVE, record, sizeof record, buffer,
                        length, &err))
        return err ? static_cast<uint32_t>(err) : kOpalErrorNotConnected;
    return 0;
}
