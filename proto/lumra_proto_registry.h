// Makes the schemas of the management API known to the process-wide descriptor pool, so that
// the server-reflection service can describe all three services and every message they use.
#pragma once

#include <array>
#include <string_view>

namespace luapi {

// The six schema files in registration order: every file comes after the files it imports.
inline constexpr std::array<std::string_view, 6> kSchemaFiles = {
    "lumraapi_public.proto",         "lumraapi_private.proto",
    "lumraapi_async.proto",          "lumraapi_public_service.proto",
    "lumraapi_private_service.proto", "lumraapi_async_service.proto",
};

}  // namespace luapi

// Registers the descriptors of all six schema files (each once; later calls only check) and
// returns 0, or -kENOENT when a file is missing from the generated pool, which is logged.
// The server start calls it before the gRPC server is built.
int luapi_register_descriptors();
