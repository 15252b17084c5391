// The configuration file is a LumraConfig in the standard protobuf encoding and nothing else:
// what the code writes reads back equal, and records this build does not know survive a load
// followed by a save.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "lumraapi_private.pb.h"
#include "sample_config.h"

namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;

// Each test gets a directory of its own, so the fixed file name inside it cannot collide. The name
// joins a random number with the running test's name, which keeps test processes apart when they
// run at the same time.
class ConfigFile : public ::testing::Test {
 protected:
  // The directory has to exist before write() runs, because opening an ofstream creates the file
  // but not its parent directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumra_proto_config_" + std::to_string(std::random_device{}()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path() const { return dir_ / "lumra.conf"; }

  // Closing before the check matters: buffered bytes may reach the disk only in close(), and a
  // failure there shows in the stream state. A failed ASSERT leaves this helper alone, so the
  // calling test carries on.
  void write(const std::string& bytes) const {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    ASSERT_TRUE(out.good());
  }

  // Binary mode keeps the bytes as stored. If the file cannot be opened the result is an empty
  // string, which protobuf parses as a default message, so the loss shows in the later comparisons
  // and not in the parse.
  std::string read() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path dir_;
};

TEST_F(ConfigFile, HoldsEveryRecordKindAndReadsBackEqual) {
  const luapi::LumraConfig written = luapi::testing::make_sample_config();
  std::string bytes;
  ASSERT_TRUE(written.SerializeToString(&bytes));
  write(bytes);

  const std::string stored = read();
  EXPECT_EQ(stored.size(), written.ByteSizeLong()) << "the file is the message alone";
  luapi::LumraConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(stored));
  // The comparison goes by field and treats maps as unordered. Comparing two encodings byte by
  // byte would be fragile, since protobuf does not promise an order for map entries.
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(loaded, written))
      << loaded.DebugString() << "\nwritten:\n"
      << written.DebugString();

  // Every field of the root is in use, so the round trip covers every record kind.
  const gp::Reflection* reflection = loaded.GetReflection();
  const gp::Descriptor* descriptor = loaded.GetDescriptor();
  // The loop takes the fields from the descriptor, so a root field added to the schema fails here
  // until the sample fills it. For a plain proto3 scalar HasField is true only when the value is
  // not zero, so the sample needs non-zero root scalars.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const gp::FieldDescriptor* field = descriptor->field(i);
    SCOPED_TRACE(field->name());
    if (field->is_repeated()) {
      EXPECT_GT(reflection->FieldSize(loaded, field), 0);
    } else {
      EXPECT_TRUE(reflection->HasField(loaded, field));
    }
  }
  EXPECT_EQ(loaded.config_ver(), 4u);
  EXPECT_EQ(loaded.exported_map().at(3).subsystems().size(), 2u);
}

TEST_F(ConfigFile, KeepsFieldsThatThisBuildDoesNotKnow) {
  // A drive-group record and the root as a newer service might have written them.
  luapi::DriveGroupConfig group = luapi::testing::make_sample_config().dg_map().at(0);
  // An encoded message is a sequence of fields, so bytes appended to it parse as further fields of
  // the same message. Field 30 added here therefore ends up inside the group record.
  std::string group_bytes = group.SerializeAsString();
  gp::UnknownFieldSet group_extra;
  group_extra.AddLengthDelimited(30, "newer group field");
  std::string tail;
  ASSERT_TRUE(group_extra.SerializeToString(&tail));
  group_bytes += tail;

  luapi::LumraConfig config = luapi::testing::make_sample_config();
  // Parsing clears the existing entry for group 0 first, so the extended record replaces it and is
  // not merged into it.
  ASSERT_TRUE((*config.mutable_dg_map())[0].ParseFromString(group_bytes));
  std::string bytes = config.SerializeAsString();
  gp::UnknownFieldSet root_extra;
  root_extra.AddVarint(100, 42);
  // SerializeToString overwrites tail, so the group's extra field is not appended to the root a
  // second time.
  ASSERT_TRUE(root_extra.SerializeToString(&tail));
  bytes += tail;
  write(bytes);

  // Load and save again.
  luapi::LumraConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(read()));
  write(loaded.SerializeAsString());

  luapi::LumraConfig reloaded;
  ASSERT_TRUE(reloaded.ParseFromString(read()));
  const gp::UnknownFieldSet& root = reloaded.GetReflection()->GetUnknownFields(reloaded);
  // A count of exactly one shows that field 100 was neither dropped nor doubled, and that the
  // group's field 30 did not move up to the root.
  ASSERT_EQ(root.field_count(), 1);
  EXPECT_EQ(root.field(0).number(), 100);
  EXPECT_EQ(root.field(0).varint(), 42u);
  const luapi::DriveGroupConfig& kept = reloaded.dg_map().at(0);
  const gp::UnknownFieldSet& inner = kept.GetReflection()->GetUnknownFields(kept);
  ASSERT_EQ(inner.field_count(), 1);
  EXPECT_EQ(inner.field(0).number(), 30);
  EXPECT_EQ(inner.field(0).length_delimited(), "newer group field");
  EXPECT_EQ(kept.uuid(), group.uuid());
}

}  // namespace
