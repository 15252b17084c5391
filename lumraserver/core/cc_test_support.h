// Helpers of the consistency-check tests: groups as the manager sees them, an IPC page that
// the test plays the GPU's part in, and the events the manager recorded.
#pragma once

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumraserver/core/cc_manager.h"
#include "lumraserver/core/event_test_fixture.h"
#include "lumraserver/gpu/device/ipc_layout.h"

namespace lumra::test {

inline CcGroup cc_group(uint32_t mode, uint32_t state = luapi::DGS_OPTIMAL,
                        uint64_t sync_total_sectors = 8000, int32_t data_drives = 1) {
    CcGroup group;
    group.mode = mode;
    group.state = state;
    group.sync_total_sectors = sync_total_sectors;
    group.data_drive_count = data_drives;
    return group;
}

class CcTest : public EventTest {
  protected:
    void SetUp() override {
        EventTest::SetUp();
        std::memset(&page_, 0, sizeof page_);
        page_.rebuilding_dg_id = -1;
        page_.cc_list_dg_id = -1;
        db_ = LumraEventDB::instance();
        ASSERT_TRUE(db_);
    }
    void TearDown() override {
        db_.reset();
        EventTest::TearDown();
    }

    CCManager& manager() {
        if (!manager_) manager_ = std::make_unique<CCManager>(&conf_, [this] { ++cc_changes_; });
        return *manager_;
    }

    // The GPU working on a group: its position and end.
    void gpu_checks(int16_t dg_id, uint64_t position, uint64_t end) {
        page_.rebuilding_dg_id = dg_id;
        page_.bg_pos = position;
        page_.bg_end = end;
    }

    // The recorded events as (code, keys), oldest first.
    std::vector<std::pair<int32_t, EventKeys>> events() {
        std::vector<EventRecord> records;
        EXPECT_EQ(db_->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
        std::vector<std::pair<int32_t, EventKeys>> out;
        for (auto& r : records) out.emplace_back(r.event_type, std::move(r.keys));
        return out;
    }
    std::vector<int32_t> event_codes() {
        std::vector<int32_t> out;
        for (const auto& e : events()) out.push_back(e.first);
        return out;
    }
    void forget_events() { ASSERT_EQ(db_->purge_events(0, 0), 0); }

    static std::vector<uint32_t> sub_task_groups(const luapi::CCTask& task) {
        std::vector<uint32_t> out;
        for (const auto& s : task.sub_tasks()) out.push_back(s.dg_id());
        return out;
    }

    luapi::CCConfig conf_;
    std::unique_ptr<CCManager> manager_;
    int cc_changes_ = 0;
    alignas(4096) IPCPage page_;  // page-aligned, as the page of the DMA space is
    std::shared_ptr<LumraEventDB> db_;
};

}  // namespace lumra::test
