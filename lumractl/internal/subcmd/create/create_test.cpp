// create physical_drive, drive_group and virtual_drive against a fake service on loopback.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/subcmd/create/progress_dots.h"
#include "internal/winsys/winsys.h"
#include "testing/client_env.h"
#include "testing/fake_service.h"
#include "testing/refusals.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Adds device files to the client and fake service of the base. check in create physical_drive
// wants exactly one match for a /dev/nvme or /dev/sd path, so a test must make each such device
// before a run that should reach the service.
struct Fixture : testing::ClientAndService {
    void make_device(const std::string& path) {
        std::string host = winsys::native_path(path);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host) << "";
    }
};

// Within each subcommand the cases follow the order of the checks in its check function. For pd
// that is argument count, prefix, size, ID range and then device existence; for dg it is count,
// mode, init flags and IDs. Reordering those checks changes which message a user with several
// mistakes sees.
TEST(CreateCommands, ArgumentChecksComeInTheirOrderAndNothingIsSent) {
    Fixture f;
    // Each case holds the arguments, the exit code and the message. Syntax errors exit with 3, the
    // missing device with 9 and the zero size with 14. 50MiB is a well-formed size but lies below
    // the 100 MiB minimum, so it gets the same text as lots. Raid5 fails because the mode table
    // has only the all-upper and all-lower spellings.
    const std::vector<testing::Refusal> cases = {
        {{"create", "pd"}, 3, "Create physical drive failed: Requires at least 1 argument(s)"},
        {{"c", "pd", "sdb"},
         3,
         "Create physical drive failed: Invalid prefix: sdb (Expects: [/dev/nvme /dev/sd nqn. "
         "uuid. \\\\?\\scsi#disk&ven_nvme])"},
        {{"c", "pd", "nqn.a", "-s", "50MiB"}, 3, "Create physical drive failed: Size is not valid"},
        {{"c", "pd", "nqn.a", "-s", "lots"}, 3, "Create physical drive failed: Size is not valid"},
        {{"c", "pd", "/dev/nvme3-1"},
         3,
         "Create physical drive failed: Invalid ID range: Min=0, Max=127, Input=3-1"},
        {{"c", "pd", "/dev/nvme0-2"},
         9,
         "Create physical drive failed: Device does not exist: /dev/nvme0"},
        {{"c", "dg", "RAID5"}, 3, "Create drive group failed: Requires at least 2 argument(s)"},
        {{"c", "dg", "Raid5", "0"}, 3, "Create drive group failed: Unsupported DG mode Raid5"},
        {{"c", "dg", "RAID1", "0", "1", "-b", "-z"},
         3,
         "Create drive group failed: Invalid init flag: -b -z -f are mutually exclusive"},
        {{"c", "dg", "RAID5", "0", "32"},
         3,
         "Create drive group failed: Specified PD ID incorrect: Out of range: Min=0, Max=31, "
         "Input=32"},
        {{"c", "vd"}, 3, "Create virtual drive failed: Requires at least 1 argument(s)"},
        {{"c", "vd", "x"},
         3,
         "Create virtual drive failed: Specified DG ID incorrect format: strconv.Atoi: parsing "
         "\"x\": "
         "invalid syntax"},
        {{"c", "vd", "0", "5 parsecs"},
         3,
         "Create virtual drive failed: Specified VD size in incorrect format: unhandled size name: "
         "parsecs"},
        {{"c", "vd", "0", "0"}, 14, "Create virtual drive failed: Can not create zero size VD"},
    };
    testing::expect_refusals(f, cases);
    // No call may have reached the service: the refusals have to come from the check functions,
    // before run builds a request.
    EXPECT_THAT(f.service.call_names(), IsEmpty());
}

// The call itself succeeds here and the failure sits inside the reply, in the code of one drive.
// That has to give the partial code 1001 while the drives that were created are still reported.
TEST(CreateCommands, PhysicalDrivesPartlyRefusedGiveOneLineEachAnd1001) {
    Fixture f;
    f.make_device("/dev/nvme0");
    f.make_device("/dev/nvme1");
    ::luapi::PhysicalDriveCreateReply reply;
    // The three results cover the ways a drive is printed: device path with a different guid,
    // refused drive with its own code and message, and a guid equal to the requested name, which
    // is printed once.
    auto* ok = reply.add_pds();
    ok->set_reqname("/dev/nvme0");
    ok->set_guid("nqn.2014-08.org.nvmexpress:a");
    ok->set_pd_id(0);
    auto* refused = reply.add_pds();
    refused->set_reqname("/dev/nvme1");
    refused->set_pd_id(-1);
    refused->set_code(9);
    refused->set_error_message("nvme /dev/nvme1 is in use");
    auto* by_guid = reply.add_pds();
    by_guid->set_reqname("nqn.x");
    by_guid->set_guid("nqn.x");
    by_guid->set_pd_id(2);
    f.service.set_reply("PhysicalDriveCreate", reply);

    // Only the two /dev/nvme paths need device files, since an NQN is not looked up locally. The
    // size is exactly the allowed minimum, which must pass.
    auto r =
        f.run({"create", "physical_drive", "/dev/nvme0-1", "nqn.x", "-f", "-q", "-s", "100MiB"});
    EXPECT_EQ(r.code, 1001);
    EXPECT_EQ(r.out, "");  // quiet: no dots
    // The overall result comes first, then one line for each drive in the order of the reply.
    EXPECT_EQ(r.err,
              "Create physical drive failed: Failed to create some PD(s)\n"
              "Create physical drive PD0 (/dev/nvme0: nqn.2014-08.org.nvmexpress:a) successfully.\n"
              "Create physical drive /dev/nvme1 failed: nvme /dev/nvme1 is in use\n"
              "Create physical drive PD2 (nqn.x) successfully.\n");
    auto sent = f.service.requests<::luapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
    ASSERT_EQ(sent.size(), 1u);
    // The range /dev/nvme0-1 is expanded by the client into two names, and the order of the
    // arguments is kept.
    EXPECT_THAT(sent[0].nvme_devs(), ElementsAre("/dev/nvme0", "/dev/nvme1", "nqn.x"));
    EXPECT_TRUE(sent[0].door_bell_forward());
    // 100MiB is 100 * 1024 * 1024 = 104857600 bytes.
    EXPECT_EQ(sent[0].restricted_size(), 104857600u);
    EXPECT_EQ(sent[0].sed_init_type(), 0);

    // Windows shows interface paths in upper case; the prefix is compared without case.
    r = f.run({"c", "pd", "-q", "--format", "json", "\\\\?\\SCSI#Disk&Ven_NVMe&Prod_X#1"});
    // The service still gives the reply set above, so the JSON lists /dev/nvme0 although this run
    // asked for an interface path. The exit code matches that of the text output.
    EXPECT_EQ(r.code, 1001);
    // With JSON the lines for the single drives are absent from the error stream, because their
    // results are in the document.
    EXPECT_EQ(r.err, "Create physical drive failed: Failed to create some PD(s)\n");
    EXPECT_THAT(r.out, StartsWith("{\n    \"ErrorCode\": 1001,\n"
                                  "    \"ErrorMessage\": \"Failed to create some PD(s)\",\n"
                                  "    \"Result\": [\n        {\n"
                                  "            \"RequestedDevice\": \"/dev/nvme0\",\n"
                                  "            \"ErrorCode\": 0,\n"
                                  "            \"ErrorMessage\": \"\",\n"
                                  "            \"PdId\": 0\n        },\n"));
}

// One reply serves all five runs, so each prints DG2 whatever was asked for. What differs between
// the cases is checked afterwards on the requests that the service recorded.
TEST(CreateCommands, DriveGroupModesInitTypesAndResult) {
    Fixture f;
    ::luapi::DriveGroupCreateReply reply;
    reply.set_dg_id(2);
    f.service.set_reply("DriveGroupCreate", reply);
    // The modes appear in both spellings, and each init flag is used once. A case without a flag
    // must send DGIT_DEFAULT.
    struct Case {
        std::vector<std::string> args;
        ::luapi::DriveGroupMode mode;
        ::luapi::DriveGroupInitType init;
    } cases[] = {
        {{"raid5", "0-2", "5"}, ::luapi::DGM_RAID5, ::luapi::DGIT_DEFAULT},
        {{"RAID10", "0", "1", "-b"}, ::luapi::DGM_RAID10, ::luapi::DGIT_BACKGROUND},
        {{"RAID6", "0", "1", "-z"}, ::luapi::DGM_RAID6, ::luapi::DGIT_FOREGROUND},
        {{"raid0", "0", "-f"}, ::luapi::DGM_RAID0, ::luapi::DGIT_FORCE_CLEAN},
        {{"RAID1", "1,0", "0"}, ::luapi::DGM_RAID1, ::luapi::DGIT_DEFAULT},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"create", "dg", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = f.run(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err,
                  "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
    }
    auto sent = f.service.requests<::luapi::DriveGroupCreateRequest>("DriveGroupCreate");
    // Must stop the test on a mismatch: the lines below index sent and cases by the same position.
    ASSERT_EQ(sent.size(), 5u);
    // 0-2 and 5 become 0, 1, 2, 5.
    EXPECT_THAT(sent[0].pd_ids(), ElementsAre(0, 1, 2, 5));
    // 1,0 followed by 0 becomes 1, 0: a repeated ID is dropped and the order of first appearance
    // is kept, not sorted.
    EXPECT_THAT(sent[4].pd_ids(), ElementsAre(1, 0));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].mode(), cases[i].mode);
        EXPECT_EQ(sent[i].init_type(), cases[i].init);
        EXPECT_EQ(sent[i].name(), "");
    }

    // A failed call exits with the numeric gRPC code, 9 for FAILED_PRECONDITION, and its message
    // is shown in place of the lines for a created group.
    f.service.set_status("DriveGroupCreate",
                         grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "PD1 is in DG0"));
    auto r = f.run({"create", "dg", "-q", "RAID1", "0", "1"});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, "Create drive group failed: PD1 is in DG0\n");
}

// The call answers only after the dot printer has ticked once: a printer that prints has
// printed its dot by then.
void hold_for_a_tick(FakeService& service, const std::string& call) {
    // Read before the call begins, so only a later tick can release it. The lambda holds a copy,
    // because it runs after this function has returned. loop raises the counter after writing the
    // dot, and it does so for quiet printers too, so the hold also ends when nothing is printed.
    const std::uint64_t start = subcmd::ProgressDots::ticks();
    service.set_hold(call, [start] { return subcmd::ProgressDots::ticks() > start; });
}

// The text run must show dots on the output stream, and the JSON run must show the document alone,
// though its call is held just as long.
TEST(CreateCommands, DotsRunWhileTheCallRunsButNeverIntoJson) {
    Fixture f;
    ::luapi::DriveGroupCreateReply reply;
    // The reply is left empty, so dg_id reads as 0 and the group is reported as DG0.
    f.service.set_reply("DriveGroupCreate", reply);
    hold_for_a_tick(f.service, "DriveGroupCreate");
    auto r = f.run({"create", "dg", "RAID1", "0", "1"});
    EXPECT_EQ(r.code, 0);
    // One dot per tick of the call.
    EXPECT_THAT(r.out, ::testing::MatchesRegex("\\.+"));
    EXPECT_EQ(r.err, "Create drive group successfully.\nCreate drive group DG0 successfully.\n");

    // A new hold is needed: the condition of the first one stays true once its tick has passed and
    // would let this call answer at once.
    hold_for_a_tick(f.service, "DriveGroupCreate");
    r = f.run({"create", "dg", "RAID1", "0", "1", "--format", "json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Create drive group successfully.\n");
    // Compared as a whole, so a single dot before, inside or after the document fails the test.
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n"
              "    \"Result\": {\n        \"DgId\": 0\n    }\n}\n");
}

// Each command runs once with dots and once with each spelling of the quiet flag. All three calls
// last for at least one tick, so an empty output proves that the flag worked and not that the call
// was too quick for a dot.
TEST(CreateCommands, QuietSlowCreationsPrintNoDotsAndMakeTheSameCall) {
    Fixture f;
    f.make_device("/dev/nvme0");
    ::luapi::PhysicalDriveCreateReply created;
    auto* pd = created.add_pds();
    pd->set_reqname("/dev/nvme0");
    pd->set_guid("nqn.2014-08.org.nvmexpress:a");
    pd->set_pd_id(0);
    f.service.set_reply("PhysicalDriveCreate", created);
    ::luapi::DriveGroupCreateReply group;
    group.set_dg_id(1);
    f.service.set_reply("DriveGroupCreate", group);
    struct Case {
        std::string call;
        std::vector<std::string> args;
        std::string done;
    } cases[] = {
        {"PhysicalDriveCreate", {"create", "pd", "/dev/nvme0"},
         "Create physical drive PD0 (/dev/nvme0: nqn.2014-08.org.nvmexpress:a) successfully.\n"},
        {"DriveGroupCreate", {"create", "dg", "RAID1", "0", "1"},
         "Create drive group DG1 successfully.\n"},
    };
    // The hold is set again before each run, because it compares with the tick count at the moment
    // it was set.
    for (const Case& c : cases) {
        hold_for_a_tick(f.service, c.call);
        auto loud = f.run(c.args);
        EXPECT_EQ(loud.code, 0) << c.call << loud.err;
        EXPECT_THAT(loud.out, ::testing::MatchesRegex("\\.+")) << c.call;
        // Only the end is compared, as the general success line comes before the line that names
        // the drive or group.
        EXPECT_THAT(loud.err, ::testing::EndsWith(c.done)) << c.call;

        for (const char* flag : {"-q", "--quiet"}) {
            std::vector<std::string> args = c.args;
            args.push_back(flag);
            hold_for_a_tick(f.service, c.call);
            auto quiet = f.run(args);
            EXPECT_EQ(quiet.code, 0) << c.call << quiet.err;
            EXPECT_EQ(quiet.out, "") << c.call << " " << flag;
            // quiet may silence nothing but the dots: the messages on the error stream stay the
            // same.
            EXPECT_EQ(quiet.err, loud.err) << c.call << " " << flag;
        }
    }
    // The quiet calls asked for the same as the loud ones.
    const auto drives = f.service.requests<::luapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
    // One loud run and two quiet ones make three requests for each call.
    ASSERT_EQ(drives.size(), 3u);
    // Comparing the serialized form covers all the fields of the request at once, so quiet cannot
    // leak into any of them.
    for (const auto& sent : drives) EXPECT_EQ(sent.SerializeAsString(), drives[0].SerializeAsString());
    const auto groups = f.service.requests<::luapi::DriveGroupCreateRequest>("DriveGroupCreate");
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& sent : groups) EXPECT_EQ(sent.SerializeAsString(), groups[0].SerializeAsString());
}

// Covers both forms of the size argument: left out, which asks for all free space, and given,
// which asks for that many bytes.
TEST(CreateCommands, VirtualDriveOfASizeOrOfAllFreeSpace) {
    Fixture f;
    ::luapi::ExtendedVirtualDriveCreateReply reply;
    reply.set_vd_id(1);
    f.service.set_reply("ExtendedVirtualDriveCreate", reply);
    auto r = f.run({"create", "vd", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "Create virtual drive successfully.\nCreate virtual drive DG0/VD1 successfully.\n");
    // The third positional argument is accepted and has no effect, since check reads only the
    // first two.
    r = f.run({"crt", "vd", "3", "1.5TB", "ignored", "-f", "--format", "json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n"
              "    \"Result\": {\n        \"DgId\": 3,\n        \"VdId\": 1\n    }\n}\n");
    auto sent = f.service.requests<::luapi::ExtendedVirtualDriveCreateRequest>(
        "ExtendedVirtualDriveCreate");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].all_size());
    // size stays 0 when all_size is set, so all_size alone carries the meaning.
    EXPECT_EQ(sent[0].size(), 0u);
    EXPECT_FALSE(sent[0].force_clean());
    EXPECT_FALSE(sent[1].all_size());
    // TB is a decimal unit: 1.5 * 10^12 = 1500000000000 bytes.
    EXPECT_EQ(sent[1].size(), 1500000000000u);
    EXPECT_EQ(sent[1].dg_id(), 3);
    EXPECT_TRUE(sent[1].force_clean());

    f.service.set_status("ExtendedVirtualDriveCreate",
                         grpc::Status(grpc::StatusCode::NOT_FOUND, "DG7 not found"));
    // NOT_FOUND has the gRPC code 5, which becomes the exit code.
    r = f.run({"create", "vd", "7"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.err, "Create virtual drive failed: DG7 not found\n");
}

}  // namespace
}  // namespace lumractl
