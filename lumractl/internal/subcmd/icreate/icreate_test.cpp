// The interactive create commands driven through plain lines, against a fake service.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/luoutput/streams.h"
#include "testing/client_env.h"
#include "testing/console_input.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The run below hides the inherited one of the same name, so a test that supplies its input
// another way has to call ClientAndService::run by its full name.
struct Fixture : testing::ClientAndService {
    // The command with typed as what the user types at the prompts.
    testing::RunResult run(std::vector<std::string> args, const std::string& typed) {
        std::istringstream in(typed);
        // The input is a pointer to the local stream, so it must be reset before this function
        // returns and the stream is gone.
        luoutput::set_input(&in);
        auto r = ClientAndService::run(std::move(args));
        luoutput::set_input(nullptr);
        return r;
    }
    // Picks the calls with "Create" in their name. The commands list devices or groups before they
    // ask, so a test for "nothing was created" cannot simply demand an empty log.
    std::vector<std::string> creating_calls() {
        std::vector<std::string> out;
        for (const auto& n : service.call_names()) {
            if (n.find("Create") != std::string::npos) out.push_back(n);
        }
        return out;
    }
};

::luapi::NVMeDriveListReply nvme_drives(int count) {
    ::luapi::NVMeDriveListReply reply;
    // Even devices are on NUMA node 0 and odd ones report -1, which the menu shows as N/A. Device
    // 1 is already bound, so it is not offered: of 14 devices 13 remain, and of 3 devices 2.
    for (int i = 0; i < count; ++i) {
        auto* d = reply.add_nvme_drives();
        d->set_nqn("nqn.drive" + std::to_string(i));
        d->set_dev_path("/dev/nvme" + std::to_string(i));
        // Padded on purpose; the menu must show "Model X" directly followed by the comma.
        d->set_model("Model X   ");
        // Divided by 1024 four times this is 3.8, which the menu shows as 3.8 TiB.
        d->set_capacity(4178144185549ull);
        d->set_numa_node(i % 2 == 0 ? 0 : -1);
        d->set_binded(i == 1);
    }
    return reply;
}

TEST(ICreateCommands, PhysicalDrivesFromTheTickedFreeDevices) {
    Fixture f;
    f.service.set_reply("NVMeDriveList", nvme_drives(14));
    ::luapi::PhysicalDriveCreateReply reply;
    // The call itself succeeds while its reply holds one created drive and one refused device. The
    // refused one has a request name but no GUID.
    auto* ok = reply.add_pds();
    ok->set_reqname("nqn.drive0");
    ok->set_guid("nqn.drive0");
    ok->set_pd_id(0);
    auto* refused = reply.add_pds();
    refused->set_reqname("nqn.drive13");
    refused->set_pd_id(-1);
    refused->set_code(5);
    refused->set_error_message("invalid device");
    f.service.set_reply("PhysicalDriveCreate", reply);

    // Thirteen free devices: two pages. Tick 1 and 3, untick 3, next page, tick 13, done, yes.
    auto r = f.run({"icreate", "pd", "-f"}, "1 3\n3\nx\n>\n13\n\ny\n");
    EXPECT_EQ(r.code, 1001);
    // Because device 1 is missing, option 1 is nvme0 and option 2 is nvme2; from there on the
    // option number equals the device number, up to 13 on the second page.
    EXPECT_THAT(r.out,
                HasSubstr("? Choose one or more NVMe devices: (page 1/2, > next, < previous)\n"
                          "  [ ]  1) NUMA:0, Device Path:/dev/nvme0, NQN/WWID:nqn.drive0, "
                          "Model:Model X, Capacity:3.8 TiB\n"
                          "  [ ]  2) NUMA:0, Device Path:/dev/nvme2,"));
    EXPECT_THAT(r.out, HasSubstr("  [ ]  3) NUMA:N/A, Device Path:/dev/nvme3,"));
    EXPECT_THAT(r.out, HasSubstr("  [ ] 13) NUMA:N/A, Device Path:/dev/nvme13,"));
    EXPECT_THAT(r.out, HasSubstr("? Create new physical drive now? (y/N) "));
    // The devices are reported in the order of the reply, and the summary comes last. The exit
    // code 1001 belongs to the summary, not to the single refusal with its code 5.
    EXPECT_EQ(r.err,
              "Icreate physical drive PD0 (nqn.drive0) successfully.\n"
              "Icreate physical drive nqn.drive13 failed: invalid device\n"
              "Icreate physical drive failed: Failed to create some PDs\n");
    auto sent = f.service.requests<::luapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
    ASSERT_EQ(sent.size(), 1u);
    // The ticks of the first page survive the change to the second. Device 3 is missing because
    // typing its number again took its tick away.
    EXPECT_THAT(sent[0].nvme_devs(), ElementsAre("nqn.drive0", "nqn.drive13"));
    EXPECT_TRUE(sent[0].door_bell_forward());
}

TEST(ICreateCommands, PhysicalDrivesCanceledOrWithoutCandidates) {
    Fixture f;
    f.service.set_reply("NVMeDriveList", nvme_drives(3));
    // "1\n\n\n" ticks a device, closes the list and takes the default no, while "\n" ticks nothing
    // and is canceled at once. Input that ends at either prompt gives code 2. Node 1 matches no
    // device, since the free ones report 0 and -1.
    struct Case {
        std::vector<std::string> args;
        std::string typed;
        int code;
        std::string err;
    } cases[] = {
        {{"ic", "pd"}, "1\n\n\n", 1, "Icreate physical drive failed: operation canceled\n"},
        {{"ic", "pd"}, "\n", 1, "Icreate physical drive failed: operation canceled\n"},
        {{"ic", "pd"}, "1\n", 2, "Icreate physical drive failed: end of input\n"},
        {{"ic", "pd"}, "", 2, "Icreate physical drive failed: end of input\n"},
        {{"ic", "pd", "-n", "1"},
         "",
         1,
         "Icreate physical drive failed: No available NVMe drives\n"},
    };
    for (const auto& c : cases) {
        auto r = f.run(c.args, c.typed);
        EXPECT_EQ(r.code, c.code) << c.typed;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_THAT(f.creating_calls(), IsEmpty());
    // An empty list ends the command before the first prompt, so the output stream must stay
    // empty.
    f.service.set_reply("NVMeDriveList", ::luapi::NVMeDriveListReply());
    auto r = f.run({"ic", "pd"}, "");
    EXPECT_EQ(r.out, "");  // no prompt shown
}

TEST(ICreateCommands, CtrlCAtAPromptEndsTheCommandWithItsFailureLine) {
    Fixture f;
    f.service.set_reply("NVMeDriveList", nvme_drives(3));
    ::luapi::DriveGroupListReply groups;
    // The virtual drive command needs a group to offer. Its id is not set and therefore reads as
    // 0, which is why the message names DG0.
    groups.add_drive_groups()->set_free_block_num(1000);
    f.service.set_reply("DriveGroupList", groups);
    // The typed text decides which prompt is hit: nothing stops at the first one, "1\n\n" passes
    // the device list and stops at the confirmation, and "1\n" for vd picks the group and stops at
    // the size.
    struct Case {
        std::vector<std::string> args;
        std::string typed;  // before the prompt that is interrupted
        int code;
        std::string err;
    } cases[] = {
        {{"ic", "pd"}, "", 2, "Icreate physical drive failed: interrupt\n"},
        {{"ic", "pd"}, "1\n\n", 2, "Icreate physical drive failed: interrupt\n"},
        {{"ic", "dg"}, "", 2, "interrupt\nIcreate drive group failed: interrupt\n"},
        {{"ic", "vd"}, "1\n", 2, "Icreate virtual drive in DG0 failed: interrupt\n"},
    };
    for (const Case& c : cases) {
        // The inherited run is used because the helper already supplies the typed text; the
        // fixture's own run would put another stream in its place.
        const testing::RunResult r = testing::run_with_ctrl_c_at_the_next_prompt(
            c.typed, [&] { return f.ClientAndService::run(c.args); });
        EXPECT_EQ(r.code, c.code) << c.args[1] << " after " << c.typed;
        // Only the end is compared, since the virtual drive command writes the chosen group to the
        // error stream first.
        EXPECT_THAT(r.err, ::testing::EndsWith(c.err)) << c.args[1] << " after " << c.typed;
    }
    EXPECT_THAT(f.creating_calls(), IsEmpty());
}

TEST(ICreateCommands, DriveGroupFromAChosenModeAndDrives) {
    Fixture f;
    ::luapi::PhysicalDriveListReply pds;
    // The ids start at 4, so that a menu position sent by mistake instead of a drive id would be
    // noticed.
    for (int i = 0; i < 3; ++i) {
        auto* pd = pds.add_physical_drives();
        pd->set_pd_id(i + 4);
        pd->set_guid("nqn.pd" + std::to_string(i));
        pd->set_model("M ");
        // Times 512 this is 960197124096 bytes, shown as 960 GB.
        pd->set_sector_num(1875385008);
    }
    f.service.set_reply("PhysicalDriveList", pds);
    ::luapi::DriveGroupCreateReply created;
    created.set_dg_id(1);
    f.service.set_reply("DriveGroupCreate", created);

    // RAID5 is the fourth name (sorted as texts); an empty mode answer is asked again.
    auto r = f.run({"icreate", "drive_group"}, "\n4\n3,1\n\nyes\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out,
                HasSubstr("? Drive group RAID mode:\n   1) RAID0\n   2) RAID1\n   3) RAID10\n"
                          "   4) RAID5\n   5) RAID6\n"));
    EXPECT_THAT(r.out, HasSubstr("Sorry, your reply was invalid: Value is required\n"));
    EXPECT_THAT(r.out,
                HasSubstr("  [ ]  1) PD ID:4, NQN/WWID:nqn.pd0, Model:M, Capacity:960 GB\n"));
    EXPECT_EQ(r.err, "Icreate drive group DG1 successfully.\n");
    auto sent = f.service.requests<::luapi::DriveGroupCreateRequest>("DriveGroupCreate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mode(), ::luapi::DGM_RAID5);
    // "3,1" ticks the first and third drives, which have ids 4 and 6. They are sent in the order
    // of the menu, not in the order typed.
    EXPECT_THAT(sent[0].pd_ids(), ElementsAre(4, 6));
    EXPECT_EQ(sent[0].init_type(), ::luapi::DGIT_DEFAULT);

    // A word that is no number is told apart from a number out of range; both are asked again.
    r = f.run({"icreate", "dg"}, "4\nabc\n9\n1\n\nyes\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Sorry, your reply was invalid: \"abc\" is not a number or a "
                                 "range of numbers\n"));
    EXPECT_THAT(r.out,
                HasSubstr("Sorry, your reply was invalid: \"9\" holds a number outside 1 to 3\n"));
    sent = f.service.requests<::luapi::DriveGroupCreateRequest>("DriveGroupCreate");
    // The log still holds the request of the first run, so the new one is at index 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(sent[1].pd_ids(), ElementsAre(4));

    // Nothing ticked still asks; the default answer cancels.
    r = f.run({"icreate", "dg"}, "1\n\n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Icreate drive group failed: operation canceled\n");
    // A mode prompt that meets the end of the input ends at once.
    f.service.clear_log();
    r = f.run({"icreate", "dg"}, "");
    EXPECT_EQ(r.code, 2);
    // The text appears twice because the mode prompt's error is printed where it happens and again
    // as the command's result.
    EXPECT_EQ(r.err, "end of input\nIcreate drive group failed: end of input\n");
    EXPECT_THAT(f.service.call_names(), IsEmpty());
}

TEST(ICreateCommands, VirtualDriveOnAChosenGroup) {
    Fixture f;
    ::luapi::DriveGroupListReply groups;
    auto* dg = groups.add_drive_groups();
    dg->set_dg_id(0);
    dg->set_mode(::luapi::DGM_RAID5);
    dg->set_vd_num(1);
    // The expected sizes follow from 4096 bytes per block: 1000000 blocks are 4.1 GB, 750000 free
    // ones 3072000000 bytes or 3.1 GB, and 250000 used ones 1.0 GB. The free space is also the
    // default size in the prompt.
    dg->set_block_num(1000000);
    dg->set_free_block_num(750000);
    dg->set_used_block_num(250000);
    f.service.set_reply("DriveGroupList", groups);
    ::luapi::VirtualDriveCreateReply created;
    created.set_vd_id(2);
    f.service.set_reply("VirtualDriveCreate", created);

    auto r = f.run({"icreate", "vd"}, "1\n1.5TB\ny\n");
    EXPECT_EQ(r.code, 0);
    const std::string option =
        "DG ID: 0, Mode: DGM_RAID5, VD Num: 1, Capacity: 4.1 GB, Free: 3.1 GB, Used: 1.0 GB";
    EXPECT_THAT(r.out, HasSubstr("   1) " + option + "\n"));
    EXPECT_THAT(r.out, HasSubstr("? Virtual drive size (default: 3072000000): "));
    // The chosen option is written in braces without a line end, so the result follows on the same
    // line.
    EXPECT_EQ(r.err, "{" + option + " 0}Icreate virtual drive VD2 in DG0 successfully.\n");
    // A size of blanks counts as no answer and takes the default, here the whole free space of
    // 3072000000 bytes.
    r = f.run({"icreate", "vd"}, "1\n  \ny\n");
    EXPECT_EQ(r.code, 0);
    auto sent = f.service.requests<::luapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
    ASSERT_EQ(sent.size(), 2u);
    // The units are decimal: 1.5TB is 1.5 times 10 to the 12th bytes, even though the group has
    // far less room. The size is passed on as typed.
    EXPECT_EQ(sent[0].size(), 1500000000000u);
    EXPECT_FALSE(sent[0].all_size());
    EXPECT_EQ(sent[1].size(), 3072000000u);

    // A mode the schema does not define is offered by its number.
    dg->set_mode(static_cast<::luapi::DriveGroupMode>(77));
    f.service.set_reply("DriveGroupList", groups);
    r = f.run({"icreate", "vd"}, "1\n\n\n");
    EXPECT_THAT(r.out, HasSubstr("   1) DG ID: 0, Mode: 77, VD Num: 1,"));
    dg->set_mode(::luapi::DGM_RAID5);
    f.service.set_reply("DriveGroupList", groups);

    // A size of 0 is refused right after it is typed, so no confirmation has to be given in the
    // input.
    r = f.run({"icreate", "vd"}, "1\n0\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, ::testing::EndsWith(
                           "Icreate virtual drive in DG0 failed: VD size MUST greater than 0\n"));
    r = f.run({"icreate", "vd"}, "1\n\n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("Icreate virtual drive failed: operation canceled\n"));
    // sent was read after the first two runs. An equal count now means that none of the three runs
    // since then created a drive.
    EXPECT_EQ(sent.size(),
              f.service.requests<::luapi::VirtualDriveCreateRequest>("VirtualDriveCreate").size());

    f.service.set_reply("DriveGroupList", ::luapi::DriveGroupListReply());
    // With no group to pick from, the prompt itself fails with code 3 before it reads any input.
    r = f.run({"icreate", "vd"}, "");
    EXPECT_EQ(r.code, 3);
    EXPECT_THAT(r.err,
                HasSubstr("Icreate virtual drive failed: please provide options to select from\n"));
}

}  // namespace
}  // namespace lumractl
