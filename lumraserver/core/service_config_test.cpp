// The LED configuration and the SED key map through the API: set, describe and delete, the
// refused types, and SED keys that never come back in a reply or a log line.
#include <algorithm>
#include <atomic>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "handlers_test_support.h"

namespace lumra {
namespace {

using grpc::StatusCode;

class ConfigApi : public test::HandlerHost {
  protected:
    grpc::Status edit(const luapi::ConfigEditRequest& request) {
        luapi::ConfigEditReply reply;
        return call(&Stub::ConfigEdit, request, &reply);
    }
    grpc::Status describe(luapi::ConfigType type, luapi::ConfigDescribeReply* reply) {
        luapi::ConfigDescribeRequest request;
        request.set_type(type);
        return call(&Stub::ConfigDescribe, request, reply);
    }
    grpc::Status remove(luapi::ConfigType type, uint32_t flags, const std::string& guid) {
        luapi::ConfigDeleteRequest request;
        request.set_type(type);
        request.mutable_sed_req()->set_flags(flags);
        request.mutable_sed_req()->set_guid(guid);
        luapi::ConfigDeleteReply reply;
        return call(&Stub::ConfigDelete, request, &reply);
    }
    uint64_t epoch() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        return s().config_store->config_epoch();
    }
    // The stored configuration without its epoch, which every save moves.
    luapi::LumraConfig stored() {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        luapi::LumraConfig conf = s().config_store->message();
        conf.clear_config_epoch();
        return conf;
    }
    uint64_t kicks() { return std::atomic_ref<uint64_t>(s().ipc->requested_version).load(); }
    // Every cycle of the GPU thread saves the configuration once (the worker's first pass
    // kicks it soon after the start); it has saved when the version it runs is the one asked
    // for.
    bool gpu_thread_idle() {
        return kicks() == std::atomic_ref<uint64_t>(s().ipc->running_version).load();
    }
};

TEST_F(ConfigApi, UnknownTypesAreRefusedByAllThree) {
    // The worker thread ends first, as the shutdown ends it, so that no kick and no save can
    // come but from the calls; its last kick was acknowledged before it returned.
    s().worker_running = false;
    { std::lock_guard<std::mutex> sleep(s().worker_sleep_mutex); }
    s().worker_sleep.notify_all();
    s().worker_thread_handle.join();
    ASSERT_TRUE(test::eventually([&] { return gpu_thread_idle(); }));
    const uint64_t kicks_before = kicks();
    const uint64_t before = epoch();
    const luapi::LumraConfig stored_before = stored();
    for (luapi::ConfigType type : {luapi::CT_LUMRA, static_cast<luapi::ConfigType>(7)}) {
        const std::string text = "Unknown config type: " + std::to_string(static_cast<int>(type));
        luapi::ConfigEditRequest request;
        request.set_type(type);
        luapi::ConfigDescribeReply described;
        for (const grpc::Status& status :
             {edit(request), describe(type, &described), remove(type, 1, "")}) {
            EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
            EXPECT_EQ(status.error_message(), text);
        }
    }
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored(), stored_before))
        << "a refused call changes nothing";
    EXPECT_EQ(kicks(), kicks_before) << "a refused call relaunches nothing";
    EXPECT_EQ(epoch(), before) << "a refused call saves nothing";
}

TEST_F(ConfigApi, LedConfigurationIsStoredDescribedAndDeleted) {
    // The start stored the LED description of the default machine.
    luapi::ConfigDescribeReply described;
    ASSERT_TRUE(describe(luapi::CT_LED, &described).ok());
    EXPECT_EQ(described.led_conf().product(), "PowerEdge R750");
    ASSERT_TRUE(remove(luapi::CT_LED, 0, "").ok());
    grpc::Status status = describe(luapi::CT_LED, &described);
    EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "LED config does not exist");

    luapi::ConfigEditRequest request;
    request.set_type(luapi::CT_LED);
    request.mutable_led_conf();
    const uint64_t before = epoch();
    ASSERT_TRUE(edit(request).ok());
    EXPECT_GT(epoch(), before);
    ASSERT_TRUE(describe(luapi::CT_LED, &described).ok());
    EXPECT_TRUE(described.has_led_conf());

    ASSERT_TRUE(remove(luapi::CT_LED, 0, "").ok());
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_FALSE(s().config_store->message().has_led_conf());
    }
    status = describe(luapi::CT_LED, &described);
    EXPECT_EQ(status.error_message(), "LED config does not exist");
}

TEST_F(ConfigApi, SedKeysAreSetPerRangeListedByDriveAndNeverShown) {
    luapi::ConfigDescribeReply described;
    ASSERT_TRUE(describe(luapi::CT_SED, &described).ok());
    EXPECT_FALSE(described.has_sed_reply());
    EXPECT_FALSE(described.has_led_conf());

    const std::string key_a = "secret-key-of-a", key_b0 = "secret-b-range-0",
                      key_b1 = "secret-b-range-1";
    luapi::ConfigEditRequest request;
    request.set_type(luapi::CT_SED);
    auto& keys = *request.mutable_sed_conf()->mutable_key_map();
    (*keys["nqn.a"].mutable_range_key())[0] = key_a;
    (*keys["nqn.b"].mutable_range_key())[0] = key_b0;
    (*keys["nqn.b"].mutable_range_key())[1] = key_b1;
    ASSERT_TRUE(edit(request).ok());
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_EQ(s().config_store->get_sed_key("nqn.b", 1), key_b1);
        EXPECT_NE(s().config_store->message().sed_conf().key_map().at("nqn.a").range_key().at(0),
                  key_a)
            << "stored in protected form";
    }
    described.Clear();
    ASSERT_TRUE(describe(luapi::CT_SED, &described).ok());
    std::vector<std::string> guids(described.sed_reply().guids().begin(),
                                   described.sed_reply().guids().end());
    std::sort(guids.begin(), guids.end());  // in the map's own order, once each
    EXPECT_EQ(guids, (std::vector<std::string>{"nqn.a", "nqn.b"}));
    EXPECT_EQ(described.DebugString().find("secret"), std::string::npos);

    // B's range-0 key goes; B stays listed while its range-1 key remains.
    ASSERT_TRUE(remove(luapi::CT_SED, 0, "nqn.b").ok());
    grpc::Status again = remove(luapi::CT_SED, 0, "nqn.b");
    EXPECT_EQ(again.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(again.error_message(), "nqn.b not found in SED key map");
    {
        std::lock_guard<std::mutex> lock(s().service_mutex);
        EXPECT_TRUE(s().config_store->has_sed_key("nqn.b", 1));
        EXPECT_TRUE(s().config_store->has_sed_key("nqn.a", 0));
    }
    // Every key at once, whatever the GUID says; also when nothing is left.
    ASSERT_TRUE(remove(luapi::CT_SED, 1, "").ok());
    ASSERT_TRUE(remove(luapi::CT_SED, 1, "").ok());
    described.Clear();
    ASSERT_TRUE(describe(luapi::CT_SED, &described).ok());
    EXPECT_EQ(described.sed_reply().guids_size(), 0);

    for (const std::string& key : {key_a, key_b0, key_b1})
        EXPECT_FALSE(logged(key)) << "a key reached the log";
}

}  // namespace
}  // namespace lumra
