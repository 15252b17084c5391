/*
 * Turns gate flags and streamed error texts into gRPC statuses; only the conversion of a
 * HandlerError writes to the log.
 */
#include "handler_frame.h"

#include "lumraserver/platform/logger.h"

namespace lumra {

grpc::Status activation_gate(bool mcdm_reboot, bool hags_reboot, bool ready) {
    if (mcdm_reboot) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kMcdmRebootText);
    if (hags_reboot) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kHagsRebootText);
    if (!ready) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivated);
    return grpc::Status::OK;
}

HandlerError::operator grpc::Status() const {
    const std::string text = text_.str();
    // The text is passed as an argument, so braces in it are not read as format fields.
    log()->log(level_, "{}{}", prefix_, text);
    return grpc::Status(code_, text);
}

}  // namespace lumra
