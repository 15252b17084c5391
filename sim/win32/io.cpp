// ReadFile, WriteFile, DeviceIoControl and the file pointer, for every kind of I/O handle.
#include <cstring>
#include <thread>
#include <vector>

#include <windows.h>

#include "lumrasim/device_object.h"
#include "lumrasim/runtime.h"
#include "lumrasim/trace.h"
#include "win32_internal.h"

using namespace lumra::sim;

namespace lumra::sim {

// Internal holds the Win32 result while InternalHigh holds the byte count; 0x103 is pending.
constexpr ULONG_PTR kPending = 0x103;

// Publishes the result of a request to whoever waits on ov. Both fields change under wait_mutex,
// because GetOverlappedResult takes an Internal other than kPending to mean that the byte count is
// ready too. The event and the condition variable are signalled once the lock is released, so a
// woken thread can take it at once. A null ov means that nobody tracks the request.
void complete_overlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (!ov) return;
    {
        std::lock_guard<std::mutex> g(wait_mutex());
        ov->InternalHigh = bytes;
        ov->Internal = error;
    }
    if (ov->hEvent) SetEvent(ov->hEvent);
    notify_waiters();
}

}  // namespace lumra::sim

namespace {

// A null result comes with the last error already set, so callers just return their failure value.
std::shared_ptr<IoObject> io_object(HANDLE h) {
    auto io = handle_as<IoObject>(h);
    if (!io) set_error(ERROR_INVALID_HANDLE);
    return io;
}

// Builds the attributes that fault rules are matched against. The path is added only when there is
// an object to ask.
nlohmann::json io_attrs(HANDLE h, const std::shared_ptr<IoObject>& io) {
    nlohmann::json a{{"handle", reinterpret_cast<uintptr_t>(h)}};
    if (io) a["path"] = io->path_key();
    return a;
}

// The end of a call: with an OVERLAPPED the result is also posted there, as Windows does for a
// request that completed at once.
BOOL finish(OVERLAPPED* ov, DWORD rc, DWORD bytes, LPDWORD out_bytes) {
    // Written on failure as well, so the caller learns how much was transferred before the error.
    if (out_bytes) *out_bytes = bytes;
    if (ov) {
        ov->Internal = kPending;
        complete_overlapped(ov, rc, bytes);
    }
    if (rc != 0) {
        set_error(rc);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD read, LPOVERLAPPED ov) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    DWORD limit = len;
    if (auto f = SIM_FAULT_POINT("win32.ReadFile", io_attrs(h, io))) {
        if (f.kind == faults::Kind::short_transfer) {
            // A short read asks the object for fewer bytes and still succeeds: with n = 10 and len
            // = 4096, at most 10 bytes arrive. The min keeps a large n from exceeding the caller's
            // buffer.
            limit = static_cast<DWORD>(std::min<uint64_t>(f.n, len));
        } else {
            if (read) *read = 0;
            return fail_with(f);
        }
    }
    DWORD done = 0;
    DWORD rc = io->read(buf, limit, &done, ov);
    return finish(ov, rc, done, read);
}

// Besides failing outright, an injected fault can imitate the ways a save goes wrong on a real
// disk, so the cases differ in what reaches the file and in what the caller is told.
BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD written, LPOVERLAPPED ov) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    auto f = SIM_FAULT_POINT("win32.WriteFile", io_attrs(h, io));
    // The general "fs.write" point is asked only if the specific one did not fire, so at most one
    // fault applies to a write.
    if (!f && faults::any_rules()) f = faults::check("fs.write", io_attrs(h, io));
    DWORD done = 0;
    if (f) {
        using faults::Kind;
        if (written) *written = 0;
        switch (f.kind) {
            case Kind::truncate_then_fail:
                // The old contents are gone by the time the caller hears of the failure.
                io->set_end(0);
                set_error(static_cast<DWORD>(f.code));
                return FALSE;
            case Kind::prefix_then_fail: {
                DWORD n = static_cast<DWORD>(std::min<uint64_t>(f.n, len));
                // Part of the data really lands in the file. The result of this write is dropped,
                // because the caller gets the code of the fault whatever happened.
                io->write(buf, n, &done, ov);
                set_error(static_cast<DWORD>(f.code));
                return FALSE;
            }
            case Kind::zeros: {
                // The file grows by the full length but holds zeros, and the caller is told of
                // success. Only reading the data back reveals it.
                std::vector<char> zeros(len, 0);
                DWORD rc = io->write(zeros.data(), len, &done, ov);
                return finish(ov, rc, done, written);
            }
            case Kind::short_transfer: {
                DWORD n = static_cast<DWORD>(std::min<uint64_t>(f.n, len));
                // Reports success with the smaller count, so a caller that ignores the count loses
                // the tail of its data.
                DWORD rc = io->write(buf, n, &done, ov);
                return finish(ov, rc, done, written);
            }
            default:
                return fail_with(f);
        }
    }
    DWORD rc = io->write(buf, len, &done, ov);
    return finish(ov, rc, done, written);
}

// Takes one of three routes: a fault that finishes on another thread, an overlapped request that
// the device may finish later, or a plain synchronous call. Patch and no_write faults use the
// synchronous route even with an OVERLAPPED, and finish then posts the result there.
BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_len, LPVOID out,
                            DWORD out_len, LPDWORD returned, LPOVERLAPPED ov) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    char point[32];
    // Gives each control code a fault point of its own, for example "ioctl.0x2D1400". The longest
    // name takes 16 characters and the terminator, so it fits.
    std::snprintf(point, sizeof point, "ioctl.0x%X", code);
    faults::Action f;
    if (faults::any_rules()) {
        nlohmann::json a = io_attrs(h, io);
        a["code"] = code;
        if (in && in_len >= 8) {
            // Property queries carry their id and, for protocol queries, the data type.
            uint32_t words[4] = {};
            // Copies at most 16 bytes, and shorter input leaves the remaining words 0. The data
            // type is the fourth word, so it is reported only when all 16 bytes are present.
            std::memcpy(words, in, std::min<DWORD>(in_len, 16));
            a["property"] = words[0];
            if (in_len >= 16) a["data_type"] = words[3];
        }
        f = faults::check("win32.DeviceIoControl", a);
        if (!f) f = faults::check(point, a);
    }
    // These three kinds change how the request runs and are handled below. The others fail here,
    // before the device sees the request.
    if (f && f.kind != faults::Kind::patch && f.kind != faults::Kind::pending &&
        f.kind != faults::Kind::no_write) {
        if (returned) *returned = 0;
        return fail_with(f);
    }
    if (f && f.kind == faults::Kind::pending && ov) {
        // The request completes later, on another thread, as an asynchronous driver would.
        ov->Internal = kPending;
        ov->InternalHigh = 0;
        // The caller may reuse its input buffer as soon as this call returns, so the thread gets a
        // copy. A null input gives an empty one.
        std::vector<char> input(static_cast<const char*>(in), static_cast<const char*>(in) + (in ? in_len : 0));
        // The thread holds its own reference to io, so closing the handle does not destroy the
        // object under it. out and ov are used in place and must stay valid until completion.
        std::thread([io, code, input = std::move(input), out, out_len, ov] {
            DWORD n = 0;
            DWORD rc = io->ioctl(code, input.data(), static_cast<DWORD>(input.size()), out, out_len, &n);
            complete_overlapped(ov, rc, n);
        }).detach();
        set_error(ERROR_IO_PENDING);
        return FALSE;
    }
    if (ov && !f) {
        // The device may finish the request later and complete the OVERLAPPED itself; as on
        // Windows, the event is not signalled until then.
        ov->Internal = kPending;
        ov->InternalHigh = 0;
        // Cleared before the device gets the request. Doing it afterwards could wipe out the
        // signal of a request that has already completed.
        if (ov->hEvent) ResetEvent(ov->hEvent);
        DWORD n = 0;
        DWORD rc = io->ioctl_overlapped(code, in, in_len, out, out_len, &n, ov);
        // finish must not run for a pending request: it would post a result and signal the event
        // while the device is still working.
        if (rc == ERROR_IO_PENDING) {
            if (returned) *returned = 0;
            set_error(ERROR_IO_PENDING);
            return FALSE;
        }
        return finish(ov, rc, n, returned);
    }
    DWORD n = 0;
    std::vector<char> scratch;
    void* target = out;
    // The device writes into a scratch buffer, so the call reports success and a byte count while
    // the caller's buffer keeps its old contents.
    if (f && f.kind == faults::Kind::no_write) {
        scratch.resize(out_len);
        target = scratch.data();
    }
    DWORD rc = io->ioctl(code, in, in_len, target, out_len, &n);
    // Only a successful answer is patched. The range is the part the device filled, or the whole
    // buffer if it reported 0 bytes.
    if (rc == 0 && f && f.kind == faults::Kind::patch) faults::apply_patch(f, out, n ? n : out_len);
    return finish(ov, rc, n, returned);
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    ensure_runtime();
    if (auto f = SIM_FAULT_POINT("win32.GetOverlappedResult", {{"handle", reinterpret_cast<uintptr_t>(h)}}))
        return fail_with(f);
    if (!ov) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        // complete_overlapped changes Internal under this same mutex, so a completion cannot slip
        // in between the test and the wait and go unnoticed.
        std::unique_lock<std::mutex> lock(wait_mutex());
        if (ov->Internal == kPending) {
            if (!wait) {
                set_error(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            // The condition variable is shared by all requests, so a wake-up may concern another
            // one and the predicate tests this ov again.
            wait_cv().wait(lock, [&] { return ov->Internal != kPending; });
        }
    }
    // The count is given even when the request failed, just as finish does for one that ended at
    // once.
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal != 0) {
        set_error(static_cast<DWORD>(ov->Internal));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE h) { return lookup_handle(h) ? TRUE : (set_error(ERROR_INVALID_HANDLE), FALSE); }

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED) { return CancelIo(h); }

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER result, DWORD method) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    if (auto f = SIM_FAULT_POINT("win32.SetFilePointerEx", io_attrs(h, io))) return fail_with(f);
    LONGLONG pos = 0;
    DWORD rc = io->seek(distance.QuadPart, method, &pos);
    if (rc != 0) {
        set_error(rc);
        return FALSE;
    }
    if (result) result->QuadPart = pos;
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return INVALID_SET_FILE_POINTER;
    if (auto f = SIM_FAULT_POINT("win32.SetFilePointer", io_attrs(h, io))) {
        fail_with(f);
        return INVALID_SET_FILE_POINTER;
    }
    // With high given, the two halves form one 64-bit distance, and the DWORD cast stops a
    // negative low half from spilling its sign into the upper one: high 1 and low -1 make
    // 0x1FFFFFFFF. Without high, the distance is a signed 32-bit value and -1 means one byte back.
    LONGLONG d = high ? (LONGLONG(*high) << 32) | DWORD(distance) : LONGLONG(distance);
    LONGLONG pos = 0;
    DWORD rc = io->seek(d, method, &pos);
    if (rc != 0) {
        set_error(rc);
        return INVALID_SET_FILE_POINTER;
    }
    if (high) *high = static_cast<LONG>(pos >> 32);
    // A low part that equals INVALID_SET_FILE_POINTER is told apart by a zero last error.
    if (static_cast<DWORD>(pos) == INVALID_SET_FILE_POINTER) set_error(0);
    return static_cast<DWORD>(pos);
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    if (auto f = SIM_FAULT_POINT("win32.SetEndOfFile", io_attrs(h, io))) return fail_with(f);
    LONGLONG pos = 0;
    // A seek of 0 from the current position moves nothing and just reads the position, which then
    // becomes the new length. An object that cannot seek fails here and is not resized.
    DWORD rc = io->seek(0, FILE_CURRENT, &pos);
    if (rc == 0) rc = io->set_end(static_cast<uint64_t>(pos));
    if (rc != 0) {
        set_error(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    if (auto f = SIM_FAULT_POINT("win32.FlushFileBuffers", io_attrs(h, io))) return fail_with(f);
    DWORD rc = io->flush();
    if (rc != 0) {
        set_error(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
    ensure_runtime();
    auto io = io_object(h);
    if (!io) return FALSE;
    if (auto f = SIM_FAULT_POINT("win32.GetFileSizeEx", io_attrs(h, io))) return fail_with(f);
    LONGLONG n = 0;
    DWORD rc = io->size(&n);
    if (rc != 0) {
        set_error(rc);
        return FALSE;
    }
    size->QuadPart = n;
    return TRUE;
}

// Splits the size over two results: 5 GiB gives 0x40000000 with 1 in high. Without high, the
// caller sees only the lower 32 bits.
DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(h, &n)) return INVALID_FILE_SIZE;
    if (high) *high = static_cast<DWORD>(n.QuadPart >> 32);
    return static_cast<DWORD>(n.QuadPart);
}

// The object itself names its type, so a null device or a console-like stream can answer
// FILE_TYPE_CHAR.
DWORD WINAPI GetFileType(HANDLE h) {
    auto io = handle_as<IoObject>(h);
    if (!io) {
        set_error(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    return io->file_type();
}

}  // extern "C"
