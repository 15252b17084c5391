// Drives of a scripted kind for the drive-group tests: every device operation answers from the
// test and is counted, so that what a group asks of its members can be checked without media.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <lumraapi_private.pb.h>
#include <lumraapi_public.pb.h>

#include "lumraserver/drives/physical_drive.h"

namespace lumra::test {

class ScriptedMember : public LumraPhysicalDrive {
  public:
    ScriptedMember(lumra::IPCPage* page, const luapi::PhysicalDriveConfig& config)
        : LumraPhysicalDrive(nullptr, nullptr, nullptr, nullptr, page, config) {}

    bool needs_zero_fill() const override { return zero_fill; }
    int reset_device() override {
        ++resets;
        return 0;
    }
    int dealloc() override {
        ++deallocs;
        return dealloc_result;
    }
    int get_vwc(bool& enabled) override {
        enabled = vwc_on;
        return vwc_result;
    }
    int set_vwc(bool) override { return 0; }
    int32_t gpu_param() const override { return param; }
    int internal_io(InternalIoRequest& request) override {
        if (request.type == kInternalIoFlush) ++flushes;
        return flush_result;
    }
    int hot_plugged() override { return update_state(1) >= 0 ? 0 : -1; }
    int hot_removed() override {
        update_state(-1);
        return 0;
    }

    bool zero_fill = false;
    bool vwc_on = false;
    int vwc_result = 0;  // of get_vwc
    int dealloc_result = 0;
    int flush_result = 0;
    int32_t param = 1;
    std::atomic<int> resets{0}, deallocs{0}, flushes{0};
};

// A drive numbered pd_id, with instance pd_id + 10, of the given type, 1 GiB large, made a
// member of group dg_id when that is not negative (ONLINE).
inline std::shared_ptr<ScriptedMember> scripted_member(lumra::IPCPage* page, int32_t pd_id,
                                                       int32_t dg_id = 0,
                                                       uint32_t pd_type = luapi::PDT_NVME_PCI) {
    luapi::PhysicalDriveConfig config;
    config.set_pd_id(pd_id);
    config.set_dg_id(-1);
    config.set_guid("test:" + std::to_string(pd_id));
    config.set_pd_type(static_cast<luapi::PhysicalDriveType>(pd_type));
    auto d = std::make_shared<ScriptedMember>(page, config);
    d->instance = pd_id + 10;
    d->nr_sects = 2u << 20;
    d->nrq = 8;
    d->qlen = 9;
    d->lba_shift = 9;
    if (dg_id >= 0)
        d->assign_to_dg(dg_id, false);
    else
        d->update_state(0);
    return d;
}

template <class T>
std::vector<std::shared_ptr<LumraPhysicalDrive>> as_members(
    const std::vector<std::shared_ptr<T>>& v) {
    return {v.begin(), v.end()};
}

}  // namespace lumra::test
