/*
 * Checks how the store keeps SED keys per drive GUID and range: what get_sed_key() returns, what
 * form lies in the message and in the file, and what happens to older or unreadable values. Keys
 * enter through set_sed_key(), through a hand-built file read at load, or straight into the
 * message, and come out through get_sed_key(). After each test the fixture searches the log for
 * the common test key.
 */
#include <string>

#include <gtest/gtest.h>

#include "lumraserver/core/config_store.h"
#include "lumraserver/core/config_test_support.h"

namespace lumra {
namespace {

using test::Wire;
namespace w = test::wire;

const std::string kGuid = "nqn.2024-01.org.example:sed-drive";
const std::string kKey = "0123456789abcdef-secret-key";

// The older stored form, computed here from its definition: key byte i XOR the GUID's bytes
// taken from its last one backwards, starting again at the last.
std::string legacy_scrambled(const std::string& key, const std::string& guid) {
    std::string out = key;
    for (size_t i = 0; i < key.size(); ++i) {
        // With the GUID "xyz" the key bytes 0 to 3 meet 'z', 'y', 'x' and 'z' again. XOR undoes
        // itself, so the same step also unscrambles. An empty GUID would divide by zero.
        out[i] = static_cast<char>(key[i] ^ guid[guid.size() - 1 - i % guid.size()]);
    }
    return out;
}

class SedKeysTest : public test::StoreTest {
  protected:
    void TearDown() override {
        EXPECT_EQ(log_.text().find(kKey), std::string::npos) << "a key reached the log";
    }
    // Returns a reference into the store's message, so the entry must exist and the result must
    // not be used once the store is released or the entry replaced.
    static const std::string& stored(const LumraConfig& store, const std::string& guid,
                                     uint32_t range) {
        return store.message().sed_conf().key_map().at(guid).range_key().at(range);
    }
};

TEST_F(SedKeysTest, KeysRoundTripAndAreStoredProtectedOnly) {
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->has_sed_key(kGuid, 0));
    EXPECT_EQ(store->get_sed_key(kGuid, 0), "");
    ASSERT_EQ(store->set_sed_key(kGuid, 0, kKey), 0);
    ASSERT_EQ(store->set_sed_key(kGuid, 3, "range-three"), 0);
    EXPECT_TRUE(store->has_sed_key(kGuid, 0));
    EXPECT_FALSE(store->has_sed_key(kGuid, 1));
    EXPECT_EQ(store->get_sed_key(kGuid, 0), kKey);
    EXPECT_EQ(store->get_sed_key(kGuid, 3), "range-three");

    const std::string& value = stored(*store, kGuid, 0);
    // rfind() with position 0 can match at the start alone, which makes this a test for the
    // prefix.
    EXPECT_EQ(value.rfind("dpapi1:", 0), 0u) << value;
    EXPECT_EQ(value.find(kKey), std::string::npos);
    EXPECT_EQ(value.find(legacy_scrambled(kKey, kGuid)), std::string::npos);

    ASSERT_EQ(store->save(), 0);
    const std::string file = read_conf();
    EXPECT_EQ(file.find(kKey), std::string::npos);
    EXPECT_NE(file.find(value), std::string::npos);

    // The file's keys open again after a restart of the service.
    release_store();
    // This store is built from the saved file, so the key below has made the whole way through
    // protection, file and back. The reference in value belongs to the released store and is not
    // used from here on.
    store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get_sed_key(kGuid, 0), kKey);
}

TEST_F(SedKeysTest, DeletingTheLastRangeRemovesTheDrive) {
    LumraConfig store;
    ASSERT_EQ(store.set_sed_key(kGuid, 0, "a"), 0);
    ASSERT_EQ(store.set_sed_key(kGuid, 1, "b"), 0);
    store.delete_sed_key(kGuid, 0);
    // One range is left, so the drive's entry has to stay; it goes with the second delete, when
    // its range map becomes empty.
    EXPECT_EQ(store.message().sed_conf().key_map().count(kGuid), 1u);
    EXPECT_EQ(store.get_sed_key(kGuid, 1), "b");
    store.delete_sed_key(kGuid, 1);
    EXPECT_EQ(store.message().sed_conf().key_map().count(kGuid), 0u);
    // Deleting for an unknown GUID is a quiet no-op.
    store.delete_sed_key("nqn.none", 0);
}

TEST_F(SedKeysTest, OlderScrambledKeysAreReadAndStoredProtectedAtLoad) {
    const std::string scrambled = legacy_scrambled(kKey, kGuid);
    // Worked out by hand, so that the helper itself is checked before the test relies on it.
    const std::string abcd = {'A' ^ 'z', 'B' ^ 'y', 'C' ^ 'x', 'D' ^ 'z'};
    ASSERT_EQ(legacy_scrambled("ABCD", "xyz"), abcd);
    write_conf(Wire()
                   .varint(w::kConfigVer, 4)
                   .varint(w::kUuidLow, 1)
                   .varint(w::kUuidHigh, 2)
                   .varint(w::kLumraVer, test::packed_version(1, 2, 6, 185))
                   .varint(w::kConfigEpoch, 8)
                   .message(w::kSedConf, Wire().entry(w::kSedKeyMap, kGuid,
                                                      Wire().entry(w::kSedRangeKey, 0, scrambled)))
                   .str());
    auto store = LumraConfig::instance();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get_sed_key(kGuid, 0), kKey);

    const luapi::LumraConfig on_disk = parse_conf();
    // The file was built with epoch 8 and the test itself saves nothing, so 9 shows a single save
    // made while loading.
    EXPECT_EQ(on_disk.config_epoch(), 9u);
    const std::string& value = on_disk.sed_conf().key_map().at(kGuid).range_key().at(0);
    EXPECT_EQ(value.rfind("dpapi1:", 0), 0u);
    EXPECT_EQ(read_conf().find(scrambled), std::string::npos);
}

TEST_F(SedKeysTest, ValueThisMachineCannotOpenGivesNoKey) {
    LumraConfig store;
    (*(*store.message().mutable_sed_conf()->mutable_key_map())[kGuid].mutable_range_key())[0] =
        "dpapi1:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    (*(*store.message().mutable_sed_conf()->mutable_key_map())[kGuid].mutable_range_key())[1] =
        "dpapi1:not base64!";
    // has_sed_key() just looks the entry up and does not open it, so it can say yes where
    // get_sed_key() returns an empty string.
    EXPECT_TRUE(store.has_sed_key(kGuid, 0));
    EXPECT_EQ(store.get_sed_key(kGuid, 0), "");
    EXPECT_EQ(store.get_sed_key(kGuid, 1), "");
    EXPECT_TRUE(log_.has("error No usable SED key for " + kGuid + " range 0")) << log_.text();
}

}  // namespace
}  // namespace lumra
