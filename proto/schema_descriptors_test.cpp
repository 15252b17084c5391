// The six schema files as the descriptor pool sees them: files, imports, options, and the
// three services with their calls in order.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumra_proto_registry.h"

namespace {

namespace gp = google::protobuf;

// Returns null when the pool has no file of that name, so callers check the pointer before using
// it.
const gp::FileDescriptor* find_file(const std::string& name) {
  return gp::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Keeps the order of the import statements, which makes the comparisons with it sensitive to
// order.
std::vector<std::string> names_of_dependencies(const gp::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
  return names;
}

// Public imports are a subset of the dependencies, so a file listed here also appears in
// names_of_dependencies().
std::vector<std::string> names_of_public_dependencies(const gp::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->public_dependency_count(); ++i) {
    names.push_back(file->public_dependency(i)->name());
  }
  return names;
}

TEST(SchemaFiles, AllSixRegisterWithTheirImportsAndClientPackagePath) {
  ASSERT_EQ(luapi_register_descriptors(), 0);
  // The lookup runs once per process and its result is stored, so this call returns the stored
  // value. It must be 0 again.
  ASSERT_EQ(luapi_register_descriptors(), 0) << "a second call must only check";

  struct Row {
    std::string file;
    std::vector<std::string> imports;
    std::vector<std::string> public_imports;
    std::string go_package;
    bool holds_messages;
  };
  // The rows follow the order of kSchemaFiles, because the loop below pairs the two by index. A
  // new schema file needs its row at the same position.
  const std::vector<Row> rows = {
      {"lumraapi_public.proto", {}, {}, "lumractl/internal/luapi", true},
      {"lumraapi_private.proto", {"lumraapi_public.proto"}, {}, "lumractl/internal/luapi", true},
      {"lumraapi_async.proto", {"lumraapi_public.proto"}, {}, "internal/proto", true},
      {"lumraapi_public_service.proto",
       {"lumraapi_public.proto"},
       {"lumraapi_public.proto"},
       "lumractl/internal/luapi",
       false},
      {"lumraapi_private_service.proto",
       {"lumraapi_public.proto", "lumraapi_private.proto"},
       {"lumraapi_public.proto", "lumraapi_private.proto"},
       "lumractl/internal/luapi",
       false},
      {"lumraapi_async_service.proto",
       {"lumraapi_async.proto", "lumraapi_public.proto"},
       {},
       "internal/proto",
       false},
  };
  // This has to be fatal: with more rows than names, the loop would index past the end of
  // kSchemaFiles.
  ASSERT_EQ(rows.size(), luapi::kSchemaFiles.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.file);
    EXPECT_EQ(luapi::kSchemaFiles[i], row.file);
    const gp::FileDescriptor* file = find_file(row.file);
    // Fatal as well, since the checks that follow dereference the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "luapi");
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    // The vectors are compared element by element, so reordering imports in a schema fails here
    // even when the set of files is unchanged.
    EXPECT_EQ(names_of_dependencies(file), row.imports);
    // The public and private service files pass their message files on to whoever imports them.
    // The asynchronous one does not, so its public list is empty although it has two imports.
    EXPECT_EQ(names_of_public_dependencies(file), row.public_imports);
    EXPECT_EQ(file->weak_dependency_count(), 0);

    // The client package path is the only file option.
    gp::FileDescriptorProto proto;
    file->CopyTo(&proto);
    gp::FileOptions expected_options;
    expected_options.set_go_package(row.go_package);
    // Comparing the encoded options catches anything beyond go_package, because a further option
    // would add bytes. The encoding is stable here, since the expected options hold a single
    // string.
    EXPECT_EQ(proto.options().SerializeAsString(), expected_options.SerializeAsString());
    EXPECT_EQ(file->extension_count(), 0);

    const bool holds_messages = file->message_type_count() > 0 || file->enum_type_count() > 0;
    EXPECT_EQ(holds_messages, row.holds_messages);
    // A schema file holds either types or exactly one service, never both, so the one flag decides
    // both expectations.
    EXPECT_EQ(file->service_count(), row.holds_messages ? 0 : 1);
  }
}

// No message, field, enum or method carries an option, a reserved range or an extension
// range: gaps stay plain gaps, and repeated numbers use proto3's default packed form.
void check_message_is_plain(const gp::Descriptor* message) {
  // The traces stack up during recursion, so a failure in a nested type also names the messages
  // around it.
  SCOPED_TRACE(message->full_name());
  gp::DescriptorProto proto;
  message->CopyTo(&proto);
  EXPECT_EQ(proto.reserved_range_size(), 0);
  EXPECT_EQ(proto.reserved_name_size(), 0);
  EXPECT_EQ(proto.extension_range_size(), 0);
  // For a map field the compiler generates a nested entry message and marks it with the map_entry
  // option. That is the one case where a message may have options.
  const bool map_entry = message->options().map_entry();
  if (!map_entry) {
    EXPECT_FALSE(proto.has_options());
  }
  for (const auto& field : proto.field()) {
    EXPECT_FALSE(field.has_options()) << field.name();
    // An optional scalar in proto3 would set this flag, so the schemas must not declare explicit
    // presence that way.
    EXPECT_FALSE(field.proto3_optional()) << field.name();
  }
  for (int i = 0; i < message->field_count(); ++i) {
    const gp::FieldDescriptor* field = message->field(i);
    // Only numbers, booleans and enums can be packed. Messages and strings are left out, and bytes
    // fields go with the strings because they share the C++ type. As no field may carry options,
    // the packing seen here can come only from the proto3 default.
    if (field->is_repeated() && !field->is_map() &&
        field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE &&
        field->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING) {
      EXPECT_TRUE(field->is_packed()) << field->name();
    }
  }
  // The recursion also reaches generated map entries and types such as
  // ExportedTargetConfig::Subsystem, at any depth. An enum inside a message is reported as a
  // failure of its own, so enums must stand at file level.
  for (int i = 0; i < message->nested_type_count(); ++i) check_message_is_plain(message->nested_type(i));
  for (int i = 0; i < message->enum_type_count(); ++i) ADD_FAILURE() << "nested enum " << message->enum_type(i)->name();
}

TEST(SchemaFiles, CarryNoOptionsReservationsOrExtensions) {
  for (std::string_view name : luapi::kSchemaFiles) {
    const gp::FileDescriptor* file = find_file(std::string(name));
    // A missing file stops the whole test, because the loops below would dereference a null
    // pointer.
    ASSERT_NE(file, nullptr) << name;
    for (int i = 0; i < file->message_type_count(); ++i) check_message_is_plain(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i) {
      gp::EnumDescriptorProto proto;
      file->enum_type(i)->CopyTo(&proto);
      EXPECT_FALSE(proto.has_options()) << proto.name();
      EXPECT_EQ(proto.reserved_range_size(), 0) << proto.name();
      // Proto3 requires the first enum value to be zero, as that is what an unset field reads as.
      EXPECT_EQ(proto.value(0).number(), 0) << proto.name();
    }
    // For the three files that hold only types this loop does not run.
    for (int i = 0; i < file->service_count(); ++i) {
      gp::ServiceDescriptorProto proto;
      file->service(i)->CopyTo(&proto);
      EXPECT_FALSE(proto.has_options()) << proto.name();
      for (const auto& method : proto.method()) EXPECT_FALSE(method.has_options()) << method.name();
    }
  }
}

// One expected call. Message names are given without the package, which expect_service() adds.
// Streaming defaults to false, so a row for a unary call can leave it out.
struct Call {
  const char* method;
  const char* request;
  const char* reply;
  bool server_streaming = false;
};

// Compares a service with the expected list, position by position. A failed ASSERT ends only this
// helper, so a test that checks two services still reaches the second.
void expect_service(const char* service_name, const char* file_name, const std::vector<Call>& calls) {
  SCOPED_TRACE(service_name);
  const gp::ServiceDescriptor* service =
      gp::DescriptorPool::generated_pool()->FindServiceByName(std::string("luapi.") + service_name);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), file_name);
  // Counts must match exactly, so an added call fails even at the end of the list. The check is
  // fatal because the loop uses the list's indexes on the service.
  ASSERT_EQ(service->method_count(), static_cast<int>(calls.size()));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Methods are indexed in the order in which the schema declares them.
    const gp::MethodDescriptor* method = service->method(static_cast<int>(i));
    SCOPED_TRACE(calls[i].method);
    // The message counts from 1, so a mismatch at index 22 is reported as position 23.
    EXPECT_EQ(method->name(), calls[i].method) << "position " << i + 1;
    EXPECT_EQ(method->input_type()->full_name(), std::string("luapi.") + calls[i].request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("luapi.") + calls[i].reply);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_EQ(method->server_streaming(), calls[i].server_streaming);
  }
}

// A call inserted in the middle shifts those behind it, so the first reported position is the one
// to look at. The names do not always follow the method: both copyback calls share
// DGCopybackRequest and DGCopybackReply, and several calls use Void for the request, the reply or
// both. gRPC addresses calls by name, so a pure reordering fails this test without changing how
// clients reach the service.
TEST(SchemaServices, PublicApiHasItsFiftyEightUnaryCallsInOrder) {
  expect_service(
      "LumraAPIPublic", "lumraapi_public_service.proto",
      {
          {"Version", "VersionRequest", "VersionReply"},
          {"Ping", "PingRequest", "PingReply"},
          {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
          {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
          {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
          {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
          {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
          {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
          {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
          {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
          {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
          {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
          {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
          {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
          {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
          {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
          {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
          {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
          {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
          {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
          {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
          {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
          {"DGStartCopyback", "DGCopybackRequest", "DGCopybackReply"},
          {"DGStopCopyback", "DGCopybackRequest", "DGCopybackReply"},
          {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
          {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
          {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
          {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
          {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
          {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
          {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
          {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
          {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
          {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
          {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
          {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
          {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
          {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
          {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
          {"ControllerList", "ControllerListRequest", "ControllerListReply"},
          {"ControllerEnable", "ControllerEnableRequest", "ControllerEnableReply"},
          {"ControllerDisable", "ControllerDisableRequest", "ControllerDisableReply"},
          {"ControllerReplace", "ControllerReplaceRequest", "ControllerReplaceReply"},
          {"ControllerDelete", "ControllerDeleteRequest", "ControllerDeleteReply"},
          {"ControllerDescribe", "ControllerDescribeRequest", "ControllerDescribeReply"},
          {"ControllerScan", "ControllerScanRequest", "ControllerScanReply"},
          {"MDDriveImport", "MDDriveImportRequest", "MDDriveImportReply"},
          {"EventList", "EventListRequest", "EventListReply"},
          {"EventDelete", "EventDeleteRequest", "Void"},
          {"EventJson", "EventJsonRequest", "EventJsonReply"},
          {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
          {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
          {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
          {"CCDescribe", "Void", "CCDescribeReply"},
          {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
          {"CCStopCurrentTask", "Void", "Void"},
          {"SubscriptionEnable", "Void", "Void"},
          {"SubscriptionDisable", "Void", "Void"},
      });
}

TEST(SchemaServices, PrivateAndAsynchronousApisHaveTheirCallsInOrder) {
  expect_service("LumraAPIPrivate", "lumraapi_private_service.proto",
                 {
                     {"Test", "TestRequest", "TestReply"},
                     {"ExtendedVersion", "ExtendedVersionRequest", "ExtendedVersionReply"},
                     {"ExtendedVirtualDriveCreate", "ExtendedVirtualDriveCreateRequest",
                      "ExtendedVirtualDriveCreateReply"},
                 });
  // ListenResourceChange is the only call in the three services that is expected to stream, and it
  // streams from the server alone.
  expect_service("LumraAsyncAPI", "lumraapi_async_service.proto",
                 {
                     {"ListenResourceChange", "Void", "ResourceChangeInfo", true},
                     {"ManagedResources", "Void", "ManagedResourcesInfo"},
                 });
}

// What a reflection client receives for a service: its file and every file it imports.
TEST(SchemaServices, AsynchronousServiceFileBringsItsMessageFiles) {
  const gp::FileDescriptor* file =
      gp::DescriptorPool::generated_pool()->FindFileContainingSymbol("luapi.LumraAsyncAPI");
  ASSERT_NE(file, nullptr);
  std::set<std::string> closure;
  std::vector<const gp::FileDescriptor*> todo = {file};
  while (!todo.empty()) {
    const gp::FileDescriptor* next = todo.back();
    todo.pop_back();
    // Skips files already seen. The public file is reached twice, once from the service file and
    // once through lumraapi_async.proto; the second time insert() reports false and its imports
    // are not pushed again.
    if (!closure.insert(next->name()).second) continue;
    for (int i = 0; i < next->dependency_count(); ++i) todo.push_back(next->dependency(i));
  }
  // The private file must stay out of the set, so an import of it anywhere along the chain fails
  // here.
  EXPECT_EQ(closure, (std::set<std::string>{"lumraapi_async_service.proto", "lumraapi_async.proto",
                                            "lumraapi_public.proto"}));
}

}  // namespace
