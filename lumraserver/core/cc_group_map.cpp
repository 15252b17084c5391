/*
 * Copies the few values the manager needs out of the live drive groups, so its passes work on a
 * snapshot.
 */
#include "lumraserver/core/cc_manager.h"
#include "lumraserver/drives/drive_group.h"

namespace lumra {

CcGroupMap cc_group_map(const std::map<int32_t, std::shared_ptr<LumraDriveGroup>>& groups) {
    CcGroupMap out;
    for (const auto& [dg_id, group] : groups) {
        // Tested before out[dg_id] would insert an entry, so a null group looks absent.
        if (!group) continue;
        CcGroup& view = out[dg_id];
        view.mode = group->mode;
        view.state = group->state;
        view.sync_total_sectors = group->sync_total_sectors();
        view.data_drive_count = group->data_drive_count();
        for (const auto& [vd_id, vd] : group->vds)
            view.vds.push_back({vd_id, vd.block_offset, vd.block_num});
    }
    return out;
}

}  // namespace lumra
