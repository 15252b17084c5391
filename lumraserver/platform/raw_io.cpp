/*
 * Moves bytes between a caller's buffer and a device path in whole 4096-byte blocks, and creates
 * files filled with zeros. A disk request is split into a direct transfer of its whole blocks and
 * a bounce block for the rest. Both use the file position of one handle, so each transfer depends
 * on the seek or transfer before it. Failures are logged where they occur and come back as
 * negative codes.
 */
#include "raw_io.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "logger.h"
#include "lumra_errno.h"
#include "open_path.h"
#include "win_api.h"

namespace {

bool seek_to(HANDLE file, uint64_t offset) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER position{};
    // A failed call leaves no position to report, so -1 stands in for it in the comparison and the
    // log.
    if (!SetFilePointerEx(file, distance, &position, FILE_BEGIN)) position.QuadPart = -1;
    if (static_cast<uint64_t>(position.QuadPart) != offset) {
        lumra::log()->error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                            position.QuadPart);
        return false;
    }
    return true;
}

// One transfer of exactly size bytes at the current position.
bool transfer(HANDLE file, void* data, uint32_t size, bool read, uint64_t offset) {
    DWORD moved = 0;
    const BOOL ok = read ? ReadFile(file, data, size, &moved, nullptr)
                         : WriteFile(file, data, size, &moved, nullptr);
    if (!ok) {
        // The format text is chosen at run time, so fmt::runtime is needed to bypass the
        // compile-time format check.
        lumra::log()->error(fmt::runtime(read ? "Failed to read offset({})-({})bytes => {}"
                                              : "Failed to write offset({})-({})bytes => {}"),
                            offset, size, GetLastError());
        return false;
    }
    if (moved != size) {
        // A partial transfer leaves the caller's data incomplete; it is not a success.
        lumra::log()->error(fmt::runtime(read ? "Short read offset({})-({})bytes => {} moved"
                                              : "Short write offset({})-({})bytes => {} moved"),
                            offset, size, moved);
        return false;
    }
    return true;
}

// A part block at offset through one bounce block: a read takes the block and copies out the
// request; a write reads the block, changes the request's bytes and writes it back, so no
// byte outside the request changes.
int bounce_transfer(HANDLE file, void* data, uint64_t offset, uint32_t size, bool read) {
    // The buffer holds a full block whatever the request size, because that is what the disk
    // transfers.
    std::vector<uint8_t> block(kRawIoBlockBytes, 0);
    if (!seek_to(file, offset)) return -lumra::kEIO;
    if (!transfer(file, block.data(), kRawIoBlockBytes, true, offset)) return -lumra::kEIO;
    if (read) {
        // With size 0 the caller's pointer may be null, which memcpy does not allow even for no
        // bytes.
        if (size != 0) std::memcpy(data, block.data(), size);
        return 0;
    }
    // The read moved the position one block on. Without this seek a block read at 8192 would be
    // written back at 12288.
    if (!seek_to(file, offset)) return -lumra::kEIO;
    if (size != 0) std::memcpy(block.data(), data, size);
    return transfer(file, block.data(), kRawIoBlockBytes, false, offset) ? 0 : -lumra::kEIO;
}

}  // namespace

int lumra_os_disk_rw(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
                     bool read) {
    // Checked before the path is opened and before the cast to 32 bits, which would turn 2^32 into
    // 0.
    if (length > 0xFFFFFFFFull) {
        lumra::log()->error("Raw transfer of {} bytes at offset({}) is too long", length, offset);
        return -lumra::kEINVAL;
    }
    lumra::OpenPath device(path);
    if (!device.ok()) return -lumra::kEACCES;

    // Disks transfer whole sectors: the whole blocks of the request go in one transfer, a part
    // block at its end through a bounce block.
    const auto size = static_cast<uint32_t>(length);
    // Rounds down to whole blocks: 9192 bytes give 2 * 4096 = 8192 directly and leave 1000 for the
    // bounce block.
    const uint32_t whole = size / kRawIoBlockBytes * kRawIoBlockBytes;
    if (whole != 0) {
        if (offset != 0 && !seek_to(device.get(), offset)) return -lumra::kEIO;
        if (!transfer(device.get(), buffer, whole, read, offset)) return -lumra::kEIO;
        // Without this return a request of exact blocks would go on to touch one more block. A
        // length of 0 does not come here: it still passes through the bounce block.
        if (whole == size) return 0;
    }
    // For offset 8192 and length 9192 this handles 1000 bytes at 16384; the remainder is always
    // below one block.
    return bounce_transfer(device.get(), static_cast<uint8_t*>(buffer) + whole, offset + whole,
                           size - whole, read);
}

int lumra_os_zero_file(const std::string& path, uint64_t offset, uint64_t count) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The code is saved at once, since printing and logging may overwrite the thread's last
        // error.
        DWORD error = GetLastError();
        std::printf("Failed to CreateFile\n");
        lumra::log()->error("Failed to CreateFile {}: {}", path, error);
        return -static_cast<int>(error);
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    // The file is empty at this point, so a nonzero offset lies past its end and the first write
    // extends it. With count 0 nothing is written and the file stays empty.
    if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        DWORD error = GetLastError();
        lumra::log()->error("Failed to seek file to {}", offset);
        CloseHandle(file);
        return -static_cast<int>(error);
    }
    const std::vector<uint8_t> zeros(kRawIoBlockBytes, 0);
    for (uint64_t left = count; left != 0;) {
        // A count of 10000 is written as 4096, 4096 and 1808 bytes.
        const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(left, kRawIoBlockBytes));
        DWORD written = 0;
        if (!WriteFile(file, zeros.data(), piece, &written, nullptr) || written != piece) {
            DWORD error = GetLastError();
            // A short write can leave the last error at 0, and returning its negation would report
            // success.
            if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
            lumra::log()->error("Failed to write file {}: {}", path, error);
            CloseHandle(file);
            return -static_cast<int>(error);
        }
        left -= piece;
    }
    FlushFileBuffers(file);
    CloseHandle(file);
    return 0;
}
