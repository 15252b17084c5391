// What every management handler shares: the three activation gates and the way an error
// becomes a status, a status text and a log line. Handlers take the service mutex themselves
// (the frame of a call says whether), then call activation_gate, then do their work.
#pragma once

#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <spdlog/common.h>

#include "lumraapi_public.pb.h"

namespace lumra {

inline constexpr const char* kNotActivated = "Service not activated";
inline constexpr const char* kMcdmRebootText =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
    "service.";
inline constexpr const char* kHagsRebootText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
    "system to active service.";

// OK when the service is activated; otherwise status 14 with the text of the first gate that
// fails (MCDM reboot, then hardware-scheduling reboot, then not ready). Not logged.
grpc::Status activation_gate(bool mcdm_reboot, bool hags_reboot, bool ready);

// An error inside a handler: the text is built in a stream, logged with the handler's
// operation prefix at the handler's level, and returned without the prefix.
//   return HandlerError(grpc::StatusCode::NOT_FOUND, "DeleteVD: ", spdlog::level::warn)
//          << "DG" << dg_id << " not found";
class HandlerError {
  public:
    HandlerError(grpc::StatusCode code, const char* prefix, spdlog::level::level_enum level)
        : code_(code), prefix_(prefix), level_(level) {}

    template <class T>
    HandlerError& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

    // Logs the line and gives the status.
    operator grpc::Status() const;

  private:
    grpc::StatusCode code_;
    const char* prefix_;
    spdlog::level::level_enum level_;
    std::ostringstream text_;
};

// The entry of an object a multi-object call could not handle: its id and the refusal.
inline void set_failed(luapi::FailedIDStatus* failed, uint32_t id, const grpc::Status& refusal) {
    failed->set_id(id);
    failed->set_code(static_cast<uint32_t>(refusal.error_code()));
    failed->set_error_message(refusal.error_message());
}

}  // namespace lumra
