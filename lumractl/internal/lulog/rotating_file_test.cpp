/*
 * Exercises the rotating log on real files in a temporary folder: appending across instances, the
 * exact size limit, pruning of backups, and backup names. The fixture gives each test an empty
 * folder and deletes it afterwards. Large logs are simulated by resizing files before the object
 * under test first writes, since it reads the size on opening.
 */
#include "internal/lulog/rotating_file.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace lumractl::lulog {
namespace {
namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel runs of the test binary out of each other's folder, and
        // remove_all clears leftovers of an earlier run with the same id.
        dir_ = fs::path(::testing::TempDir()) / ("rotating-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        log_ = (dir_ / "logs" / "lumractl.log").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A sparse file of the given length, so that the 100 MiB limit costs no disk space.
    void make_file(const fs::path& p, std::uint64_t length) {
        fs::create_directories(p.parent_path());
        // Creates the file first, because resize_file needs an existing one.
        std::ofstream(p.string()).close();
        fs::resize_file(p, length);
    }
    std::set<std::string> names() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_ / "logs"))
            out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir_;
    std::string log_;
};

TEST_F(RotatingFileTest, CreatesTheFolderAndAppends) {
    {
        RotatingFile f(log_);
        f.write("one\n");
    }
    {
        RotatingFile f(log_);
        f.write("two\n");
    }
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "one\ntwo\n");
}

TEST_F(RotatingFileTest, WriteThatWouldPassTheLimitMovesTheFileToAUtcBackup) {
    // Leaves room for 4 bytes: "abcd" fills the file exactly, and the 2 bytes of "x\n" then force
    // a rotation.
    make_file(log_, RotatingFile::kMaxBytes - 4);
    RotatingFile f(log_);
    f.write("abcd");  // exactly at the limit: stays
    EXPECT_EQ(fs::file_size(log_), RotatingFile::kMaxBytes);
    f.write("x\n");
    f.close();
    EXPECT_EQ(fs::file_size(log_), 2u);
    auto all = names();
    ASSERT_EQ(all.size(), 2u);
    // The set is sorted and '-' comes before '.', so "lumractl-..." precedes "lumractl.log" and
    // the first entry is the backup.
    std::string backup = *all.begin();
    EXPECT_TRUE(std::regex_match(
        backup, std::regex(R"(lumractl-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
        << backup;
    EXPECT_EQ(fs::file_size(dir_ / "logs" / backup), RotatingFile::kMaxBytes);
}

TEST_F(RotatingFileTest, EighthBackupRemovesTheOldest) {
    // Seven backups, deliberately out of time order, with the oldest in third place, so that
    // removal by listing order would not pass unnoticed.
    const char* stamps[] = {"2020-01-01T00-00-00.000", "2021-06-01T10-00-00.000",
                            "2019-12-31T23-59-59.999", "2022-01-01T00-00-00.000",
                            "2023-01-01T00-00-00.000", "2024-01-01T00-00-00.000",
                            "2024-05-01T10-20-30.123"};
    for (const char* s : stamps)
        make_file(dir_ / "logs" / (std::string("lumractl-") + s + ".log"), 1);
    // Does not match the backup name pattern, so pruning must leave it alone.
    make_file(dir_ / "logs" / "other.log", 1);
    // Already at the limit, so the first write rotates it into the eighth backup.
    make_file(log_, RotatingFile::kMaxBytes);
    RotatingFile f(log_);
    f.write("x\n");
    f.close();
    auto all = names();
    EXPECT_EQ(all.size(), 9u);  // 7 backups, the new file, the unrelated file
    EXPECT_EQ(all.count("lumractl-2019-12-31T23-59-59.999.log"), 0u);
    // The second oldest stays, which shows that exactly one backup was removed.
    EXPECT_EQ(all.count("lumractl-2020-01-01T00-00-00.000.log"), 1u);
    EXPECT_EQ(all.count("other.log"), 1u);
}

TEST(RotatingFileName, BackupNameCarriesTheUtcTime) {
    using namespace std::chrono;
    auto t = system_clock::time_point(seconds(1714558830) +
                                      milliseconds(123));  // 2024-05-01 10:20:30 UTC
    EXPECT_EQ(RotatingFile::backup_name("/x/lumractl.log", t),
              "/x/lumractl-2024-05-01T10-20-30.123.log");
}

}  // namespace
}  // namespace lumractl::lulog
