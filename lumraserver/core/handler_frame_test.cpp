/*
 * Checks the refusal texts and their precedence through a table of flag combinations, then the
 * split between what a handler error logs and what it returns. The expected texts are written out
 * instead of taken from the header's constants, so a change to the wording fails here.
 */
#include "handler_frame.h"

#include <gtest/gtest.h>

#include "lumraserver/platform/platform_test_support.h"

namespace lumra {
namespace {

// The row with both reboot flags set fixes their order, and the rows with ready true show that a
// pending reboot refuses even a ready service.
TEST(ActivationGate, FirstFailingGateNamesTheReason) {
    struct Case {
        bool mcdm, hags, ready;
        grpc::StatusCode code;
        std::string text;
    } cases[] = {
        {false, false, true, grpc::StatusCode::OK, ""},
        {true, true, false, grpc::StatusCode::UNAVAILABLE,
         "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active service."},
        {true, false, true, grpc::StatusCode::UNAVAILABLE,
         "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active service."},
        {false, true, true, grpc::StatusCode::UNAVAILABLE,
         "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
         "active service."},
        {false, false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
    };
    for (const Case& c : cases) {
        grpc::Status status = activation_gate(c.mcdm, c.hags, c.ready);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.text);
    }
}

TEST(HandlerError, LogsWithThePrefixAndReturnsTheTextAlone) {
    // The capture must exist before the status is built, since the conversion logs at once.
    test::LogCapture log;
    // Initialising a grpc::Status triggers the conversion, after the last piece has been streamed.
    grpc::Status status = HandlerError(grpc::StatusCode::NOT_FOUND, "DeleteVD: ", spdlog::level::warn)
                          << "DG" << 3 << "/VD" << 1 << " not found";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG3/VD1 not found");
    EXPECT_TRUE(log.has("warning DeleteVD: DG3/VD1 not found"));

    // A second level and prefix show that both come from the constructor arguments.
    grpc::Status internal = HandlerError(grpc::StatusCode::INTERNAL, "CreateVD: ", spdlog::level::err)
                            << "Failed to save config";
    EXPECT_EQ(internal.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(log.has("error CreateVD: Failed to save config"));
}

}  // namespace
}  // namespace lumra
