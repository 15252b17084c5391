// Small queries of the service that feed shell completion, and the helper that tells the
// ids that succeeded from a reply's failure list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "lumraapi_public.pb.h"

namespace lumractl::api {

// Each gives an empty list when the service cannot be reached or the call fails.
std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(std::uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

// ids in their order, without those named by an entry of failed (repeats stay repeated).
std::vector<std::uint32_t> FilterFailedIds(
    const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<::luapi::FailedIDStatus>& failed);

// "<ProgramFiles>\Vantorix\bin\lumra_server.exe", run with "-v" when the service is silent.
std::string LumraServerBin();

}  // namespace lumractl::api
