// Open files of the simulated C:\ namespace, the null device and host descriptors.
#pragma once

#include <mutex>
#include <string>

#include "win32_internal.h"

namespace lumra::sim {

class FdObject : public IoObject {
public:
    FdObject(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdObject() override;
    DWORD read(void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) override;
    DWORD write(const void* buf, DWORD len, DWORD* done, const OVERLAPPED* ov) override;
    DWORD flush() override;
    DWORD seek(LONGLONG distance, DWORD method, LONGLONG* result) override;
    DWORD size(LONGLONG* result) override;
    DWORD set_end(uint64_t length) override;
    int host_fd() const override { return fd_; }
    std::string path_key() const override { return key; }

    std::string key;   // lower-case Windows path
    std::string host;  // host path
    bool seekable = true;
    bool delete_on_close = false;

protected:
    int fd_;
    bool owned_;
    std::mutex mutex_;
    uint64_t position_ = 0;  // guarded by mutex_
};

class FileObject : public FdObject {
public:
    using FdObject::FdObject;
    const char* kind() const override { return "file"; }
    void on_close() override;
    uint64_t open_id = 0;  // row of the machine's open table
};

class StreamObject : public FdObject {
public:
    using FdObject::FdObject;
    const char* kind() const override { return "stream"; }
    DWORD file_type() const override { return file_type_; }
    DWORD file_type_ = FILE_TYPE_CHAR;
};

class NullObject : public IoObject {
public:
    const char* kind() const override { return "null"; }
    DWORD read(void*, DWORD, DWORD* done, const OVERLAPPED*) override {
        *done = 0;
        return 0;
    }
    DWORD write(const void*, DWORD len, DWORD* done, const OVERLAPPED*) override {
        *done = len;
        return 0;
    }
    DWORD file_type() const override { return FILE_TYPE_CHAR; }
};

// Sharing between the open handles of the machine (<state>/run/opens).
DWORD register_open(const std::string& key, DWORD access, DWORD share, uint64_t* id);
void unregister_open(uint64_t id);
// True while a live open of the file does not share delete: it can then be neither deleted,
// renamed nor replaced.
bool open_denies_delete(const std::string& key);

// File attributes kept in <state>/fs-attrs, keyed by the lower-case Windows path.
DWORD stored_attributes(const std::string& key);
void store_attributes(const std::string& key, DWORD attributes);
void forget_attributes(const std::string& key);

}  // namespace lumra::sim
