// What a group without valid redundancy everywhere gets from the kernels: rows above the sync
// position of a group in INIT are written whole (their old parity is garbage), such rows of a
// mirror are read from one fixed copy, and a REBUILD member takes every write but serves no
// read beyond its rebuild position.
#include <isa-l/raid.h>

#include "engine_fixture.h"

namespace lumra::engine_test {
namespace {

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed ^ (i * 29 + i / 4096));
    return b;
}

class EngineSync : public ::testing::Test {
  protected:
    lumra::sim::TempHost host_;
    EngineRig rig_;
};

TEST_F(EngineSync, RowsAboveTheInitPositionGetParityFromTheWholeRow) {
    // RAID5 of 4: k = 3. Initialised up to row 4 (sector 32); the members hold garbage.
    std::vector<Drive*> d;
    for (std::uint32_t m = 0; m < 4; ++m) {
        d.push_back(&rig_.add_drive(m, 8192));
        for (auto& x : d.back()->media) x = std::uint8_t(0x5A + 3 * m);  // rows that do not add up
    }
    rig_.set_group(0, 4, 3 * 64, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 7, 32);
    rig_.upload_queues();
    rig_.start();
    // One block in row 2 (below: read-modify-write, which carries the old parity on) and one
    // in row 10 (above: parity from the row's data as it now stands).
    Bytes a = pattern(4096, 1), b = pattern(4096, 2);
    const std::uint32_t p2 = 3 - 2 % 4, m2 = (p2 + 2) % 4;  // row 2: P and data index 1
    const Bytes old_p(d[p2]->media.begin() + 2 * 4096, d[p2]->media.begin() + 3 * 4096);
    const Bytes old_d(d[m2]->media.begin() + 2 * 4096, d[m2]->media.begin() + 3 * 4096);
    ASSERT_EQ(rig_.io(0, 0x01, 2 * 3 + 1, 1, a.data()), 0);
    ASSERT_EQ(rig_.io(0, 0x01, 10 * 3 + 1, 1, b.data()), 0);
    rig_.stop();
    for (std::size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(d[p2]->media[2 * 4096 + i], old_p[i] ^ old_d[i] ^ a[i]) << "row 2 byte " << i;
    const std::uint64_t row = 10;
    const std::uint32_t p = 3 - std::uint32_t(row % 4);
    std::vector<void*> v;
    for (std::uint32_t j = 0; j < 3; ++j)
        v.push_back(d[(p + 1 + j) % 4]->media.data() + row * 4096);
    Bytes parity(4096);
    v.push_back(parity.data());
    ASSERT_EQ(xor_gen_base(4, 4096, v.data()), 0);
    EXPECT_EQ(std::memcmp(d[p]->media.data() + row * 4096, parity.data(), 4096), 0) << "row 10";
}

TEST_F(EngineSync, MirrorRowsAboveTheInitPositionAreReadFromTheFirstOnlineCopy) {
    Drive& m0 = rig_.add_drive(0, 4096);
    Drive& m1 = rig_.add_drive(1, 4096);
    for (auto& x : m0.media) x = 0x11;
    for (auto& x : m1.media) x = 0x22;
    rig_.set_group(0, 2, 256, {{0, 1}, {1, 1}}, 7, 8 * 100);
    rig_.upload_queues();
    rig_.start();
    Bytes page(4096);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig_.io(0, 0x02, 200, 1, page.data()), 0);
        EXPECT_EQ(page, Bytes(4096, 0x11)) << "read " << i << " above the position";
    }
    bool saw_second = false;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig_.io(0, 0x02, 50, 1, page.data()), 0);
        saw_second |= page == Bytes(4096, 0x22);
    }
    EXPECT_TRUE(saw_second) << "below the position both copies serve reads";
    rig_.stop();
}

TEST_F(EngineSync, ARebuildingMemberTakesWritesButNoReadsBeyondItsPosition) {
    Drive& m0 = rig_.add_drive(0, 4096);
    Drive& m1 = rig_.add_drive(1, 4096);
    for (auto& x : m1.media) x = 0xEE;  // not rebuilt yet
    rig_.set_group(0, 2, 256, {{0, 1}, {1, 5}}, 5);
    rig_.ipc()->rebuild_pos[1] = 8 * 16;  // blocks 0-15 rebuilt
    rig_.upload_queues();
    rig_.start();
    Bytes page(4096);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(rig_.io(0, 0x02, 40, 1, page.data()), 0);
        EXPECT_EQ(page, Bytes(4096, 0)) << "read " << i << " from the online member only";
    }
    Bytes w = pattern(4096, 9);
    ASSERT_EQ(rig_.io(0, 0x01, 40, 1, w.data()), 0);
    rig_.stop();
    EXPECT_EQ(std::memcmp(m0.media.data() + 40 * 4096, w.data(), 4096), 0);
    EXPECT_EQ(std::memcmp(m1.media.data() + 40 * 4096, w.data(), 4096), 0)
        << "the rebuilding member is written";
}

}  // namespace
}  // namespace lumra::engine_test
