// The client's library holds the public and private schemas with the stubs of their two
// services, and nothing of the asynchronous API.
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "lumraapi_private_service.grpc.pb.h"
#include "lumraapi_public_service.grpc.pb.h"

namespace {

namespace gp = google::protobuf;

TEST(ClientSchemas, HoldPublicAndPrivateApisWithoutTheAsynchronousFiles) {
  // What the client does: stubs of both services and their messages. The channel does not
  // connect until a call is made.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  auto public_api = luapi::LumraAPIPublic::NewStub(channel);
  auto private_api = luapi::LumraAPIPrivate::NewStub(channel);
  EXPECT_NE(public_api, nullptr);
  EXPECT_NE(private_api, nullptr);
  luapi::PingRequest ping;
  luapi::ExtendedVirtualDriveCreateRequest create;
  EXPECT_EQ(ping.GetDescriptor()->file()->name(), "lumraapi_public.proto");
  EXPECT_EQ(create.GetDescriptor()->file()->name(), "lumraapi_private.proto");

  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  EXPECT_EQ(pool->FindFileByName("lumraapi_async.proto"), nullptr);
  EXPECT_EQ(pool->FindFileByName("lumraapi_async_service.proto"), nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("luapi.ManagedResourcesInfo"), nullptr);
}

}  // namespace
