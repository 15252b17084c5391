// Server reflection describes what the server registered: all three services, and for the
// asynchronous one its own file together with the message files it imports.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumra_proto_registry.h"
#include "lumraapi_async_service.grpc.pb.h"
#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"

namespace {

namespace gp = google::protobuf;

// Field numbers of the public server-reflection protocol (grpc.reflection.v1alpha).
constexpr int kRequestFileContainingSymbol = 4;
constexpr int kRequestListServices = 7;
// Field numbers count per message, so this 4 in the response is unrelated to the 4 in the request.
// The same goes for the two 7s.
constexpr int kResponseFileDescriptors = 4;
constexpr int kResponseListServices = 6;
constexpr int kResponseError = 7;

// Runs a real server on the loopback interface for each test and talks to it through a generic
// stub. Requests and responses are built and taken apart as unknown fields, so the reflection
// protocol needs no generated classes here.
class Reflection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(luapi_register_descriptors(), 0);
    // This has to come before the ServerBuilder is constructed, because the builder collects the
    // registered plugins in its constructor. Later, the server would start without the reflection
    // service.
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. The number is written to port_ during
    // BuildAndStart, so it is usable only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The generated base classes answer their calls with UNIMPLEMENTED, which is enough because
    // reflection needs only the service names and descriptors. The server keeps pointers to these
    // objects, so they must outlive it.
    builder.RegisterService(&public_api_);
    builder.RegisterService(&private_api_);
    builder.RegisterService(&async_api_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }

  // TearDown also runs after a fatal failure in SetUp, when server_ may still be null.
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // One request on the reflection stream; returns the encoded response.
  std::string ask(int field, const std::string& value) {
    gp::UnknownFieldSet request;
    request.AddLengthDelimited(field, value);
    std::string request_bytes;
    EXPECT_TRUE(request.SerializeToString(&request_bytes));

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    auto call = stub.PrepareCall(&context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
    // Waits for the next completion and checks that it belongs to the operation just started. This
    // works because only one operation is pending at a time. The returned flag is the operation's
    // own success; for a read, false means that no message came.
    auto step = [&](void* tag) {
      void* got = nullptr;
      bool ok = false;
      EXPECT_TRUE(cq.Next(&got, &ok));
      EXPECT_EQ(got, tag);
      return ok;
    };
    // The tags are plain numbers 1 to 5 cast to pointers; they are compared and never
    // dereferenced.
    call->StartCall(reinterpret_cast<void*>(1));
    EXPECT_TRUE(step(reinterpret_cast<void*>(1)));
    grpc::Slice slice(request_bytes);
    grpc::ByteBuffer out(&slice, 1);
    call->Write(out, reinterpret_cast<void*>(2));
    EXPECT_TRUE(step(reinterpret_cast<void*>(2)));
    grpc::ByteBuffer in;
    call->Read(&in, reinterpret_cast<void*>(3));
    // The outcome is stored and checked later, so the stream is still closed in order and the
    // final status can be reported when no reply came.
    const bool got_reply = step(reinterpret_cast<void*>(3));
    // Ending the client's side tells the server that no further request follows, which lets it
    // finish the stream. Without this, Finish could wait for a status that never comes.
    call->WritesDone(reinterpret_cast<void*>(4));
    step(reinterpret_cast<void*>(4));
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(5));
    step(reinterpret_cast<void*>(5));
    // A completion queue must be shut down and drained before it is destroyed, hence the empty
    // loop below.
    cq.Shutdown();
    void* ignored_tag;
    bool ignored_ok;
    while (cq.Next(&ignored_tag, &ignored_ok)) {
    }
    EXPECT_TRUE(status.ok()) << status.error_message();

    std::string response;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(got_reply);
    // A reply may arrive in several slices, so they are joined in order. When the read or the dump
    // fails, the caller gets an empty string.
    if (got_reply && in.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) response.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return response;
  }

  // The length-delimited fields numbered `number` of an encoded message.
  static std::vector<std::string> fields(const std::string& message, int number) {
    gp::UnknownFieldSet parsed;
    EXPECT_TRUE(parsed.ParseFromString(message));
    std::vector<std::string> out;
    for (int i = 0; i < parsed.field_count(); ++i) {
      const gp::UnknownField& field = parsed.field(i);
      // The type test has to accompany the number test, since length_delimited() is valid only for
      // a field of that type. Strings and nested messages share this encoding, so a result can be
      // passed to fields() again to go one level deeper.
      if (field.number() == number && field.type() == gp::UnknownField::TYPE_LENGTH_DELIMITED) {
        out.push_back(field.length_delimited());
      }
    }
    return out;
  }

 private:
  int port_ = 0;
  luapi::LumraAPIPublic::Service public_api_;
  luapi::LumraAPIPrivate::Service private_api_;
  luapi::LumraAsyncAPI::Service async_api_;
  // Declared last so that it is destroyed first, while the service objects it points to still
  // exist.
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(Reflection, ListsAllThreeServices) {
  const std::string response = ask(kRequestListServices, "");
  EXPECT_TRUE(fields(response, kResponseError).empty());
  std::set<std::string> names;
  // Three levels are unwrapped: field 6 of the response holds the list, field 1 of the list holds
  // one service per occurrence, and field 1 of a service is its name.
  for (const std::string& list : fields(response, kResponseListServices)) {
    for (const std::string& service : fields(list, 1)) {
      for (const std::string& name : fields(service, 1)) names.insert(name);
    }
  }
  // The names are looked up one by one, so further services in the list do not fail the test.
  for (const char* wanted : {"luapi.LumraAPIPublic", "luapi.LumraAPIPrivate", "luapi.LumraAsyncAPI"}) {
    EXPECT_EQ(names.count(wanted), 1u) << wanted;
  }
}

TEST_F(Reflection, DescribesTheAsynchronousServiceWithItsMessageFiles) {
  const std::string response = ask(kRequestFileContainingSymbol, "luapi.LumraAsyncAPI");
  EXPECT_TRUE(fields(response, kResponseError).empty());
  std::set<std::string> files;
  bool has_snapshot = false;
  for (const std::string& descriptors : fields(response, kResponseFileDescriptors)) {
    // Field 1 repeats once per file, and each occurrence is itself an encoded FileDescriptorProto.
    for (const std::string& bytes : fields(descriptors, 1)) {
      gp::FileDescriptorProto file;
      ASSERT_TRUE(file.ParseFromString(bytes));
      files.insert(file.name());
      for (const auto& message : file.message_type()) has_snapshot |= message.name() == "ManagedResourcesInfo";
    }
  }
  // The sets must match exactly, so lumraapi_private.proto must not appear even though it is
  // registered as well.
  EXPECT_EQ(files, (std::set<std::string>{"lumraapi_async_service.proto", "lumraapi_async.proto",
                                          "lumraapi_public.proto"}));
  EXPECT_TRUE(has_snapshot);
}

}  // namespace
