#include "lumra_proto_registry.h"

#include <google/protobuf/descriptor.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "lumraapi_async.pb.h"
#include "lumraapi_async_service.pb.h"
#include "lumraapi_private.pb.h"
#include "lumraapi_private_service.pb.h"
#include "lumraapi_public.pb.h"
#include "lumraapi_public_service.pb.h"
#include "platform/lumra_errno.h"

namespace {

// Taking the address of each file's descriptor table is what keeps that file's object in a
// statically linked program: the service files have no message that anything else would
// reference, and without them reflection could not describe the services.
const google::protobuf::internal::DescriptorTable* const kTables[] = {
    &descriptor_table_lumraapi_5fpublic_2eproto,
    &descriptor_table_lumraapi_5fprivate_2eproto,
    &descriptor_table_lumraapi_5fasync_2eproto,
    &descriptor_table_lumraapi_5fpublic_5fservice_2eproto,
    &descriptor_table_lumraapi_5fprivate_5fservice_2eproto,
    &descriptor_table_lumraapi_5fasync_5fservice_2eproto,
};
static_assert(std::size(kTables) == luapi::kSchemaFiles.size());

void log_missing(std::string_view file) {
  auto logger = spdlog::get("lumra_server");
  if (logger) {
    logger->error("Schema {} is not registered", file);
  } else {
    spdlog::error("Schema {} is not registered", file);
  }
}

}  // namespace

int luapi_register_descriptors() {
  // The encoded descriptors are added to the pool at program load; looking each file up
  // builds its descriptor (and those of its imports) once.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    for (std::size_t i = 0; i < luapi::kSchemaFiles.size(); ++i) {
      const std::string_view file = luapi::kSchemaFiles[i];
      if (file != kTables[i]->filename || pool->FindFileByName(std::string(file)) == nullptr) {
        log_missing(file);
        result = -lumra::kENOENT;
      }
    }
  });
  return result;
}
