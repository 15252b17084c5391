/*
 * Checks the id filter on its own and the four list queries against a fake service on a local
 * port. The second test fills the fake's state, points the client at its port, compares each list
 * in service order, and resets the connection at the end.
 */
#include "internal/luapi/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/luapi/connection.h"
#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Listing, FilterFailedIdsKeepsOrderAndRepeats) {
    google::protobuf::RepeatedPtrField<::luapi::FailedIDStatus> failed;
    // An empty failure list removes nothing, and the repeated 2 survives.
    EXPECT_THAT(FilterFailedIds({2, 0, 2}, failed), ElementsAre(2, 0, 2));
    failed.Add()->set_id(0);
    // 7 is not among the ids, so only the 0 is dropped below.
    failed.Add()->set_id(7);
    EXPECT_THAT(FilterFailedIds({2, 0, 1, 2}, failed), ElementsAre(2, 1, 2));
}

TEST(Listing, CompletionListsComeFromTheService) {
    testing::ClientEnv env;
    testing::FakeService service;
    service.state().pd_ids = {3, 1};
    service.state().dg_ids = {0};
    service.state().vd_ids_of_dg0 = {0, 2};
    service.state().nvme_paths = {"\\\\?\\scsi#disk&ven_nvme#a", "\\\\?\\scsi#disk&ven_nvme#b"};
    ASSERT_FALSE(SetPort(service.port()));
    EXPECT_THAT(GetExistPDIDs(), ElementsAre("3", "1"));
    EXPECT_THAT(GetExistDGIDs(), ElementsAre("0"));
    EXPECT_THAT(GetExistVDIDs(0), ElementsAre("0", "2"));
    // The fake holds drives for group 0 only. This query still counts as one of the five calls
    // checked below.
    EXPECT_THAT(GetExistVDIDs(5), IsEmpty());
    EXPECT_THAT(GetAvailableNVMes(),
                ElementsAre("\\\\?\\scsi#disk&ven_nvme#a", "\\\\?\\scsi#disk&ven_nvme#b"));
    // The queries go straight to the service, without a liveness ping.
    EXPECT_EQ(service.calls(), 5);
    reset();
}

}  // namespace
}  // namespace lumractl::api
