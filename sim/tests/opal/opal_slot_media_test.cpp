// A block slot's media under a TPer follow the global range: refused with Access Denied while
// locked, served while open, refused again after a power cycle.
#include <gtest/gtest.h>

#include <vector>

#include "../../opal/opal_slot_media.h"
#include "../support/sim_root.h"
#include "lumrasim/opal_model.h"

namespace lumra::sim {
namespace {

class OpalSlotMediaTest : public testing::FreshSimRoot {};

TEST_F(OpalSlotMediaTest, LockedRangeRefusesTheSlotsReadsAndWrites) {
    OpalDesc d;
    d.kind = OpalKind::kOpal2;
    d.locking_flags = 0x03;  // locking enabled, range open
    d.lock_on_reset = true;
    auto tper = std::make_shared<OpalModel>(d);
    std::unique_ptr<SlotMedia> media = opal_guarded_media(make_sparse_media(), tper);
    std::vector<uint8_t> buf(512, 0x11);
    EXPECT_EQ(media->refusal(false), 0);
    EXPECT_TRUE(media->write(7, 1, buf.data()));
    EXPECT_TRUE(media->read(7, 1, buf.data()));

    tper->power_cycle();
    ASSERT_TRUE(tper->read_locked());
    EXPECT_EQ(media->refusal(false), 0x286);  // SCT 2, SC 0x86
    EXPECT_EQ(media->refusal(true), 0x286);
    EXPECT_FALSE(media->read(7, 1, buf.data()));
    EXPECT_FALSE(media->write(7, 1, buf.data()));
    EXPECT_FALSE(media->discard(7, 1));

    // Without a TPer the media are the plain ones.
    std::unique_ptr<SlotMedia> plain = make_sparse_media();
    SlotMedia* raw = plain.get();
    EXPECT_EQ(opal_guarded_media(std::move(plain), nullptr).get(), raw);
}

}  // namespace
}  // namespace lumra::sim
