/*
 * Tests reading and replacing whole files on a simulated host, including saves that fail or meet a
 * reader. Most tests write a file through lumra_os_write_file, then compare its content through
 * read_raw, so the two functions check each other. Injected faults make the system calls hang or
 * fail at a chosen point, and the captured log shows what was reported.
 */
#include "file_io.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace {

class FileIoTest : public ::testing::Test {
protected:
    // The host is a member and already exists here, so the directory is created on the simulated
    // machine.
    void SetUp() override { CreateDirectoryA("C:\\lumratest", nullptr); }

    // A failed read is recorded as a test failure but does not stop the test; the caller then
    // compares whatever text came back.
    static std::string read_raw(const std::string& path) {
        std::string text;
        EXPECT_EQ(lumra_os_read_file(path, text, false), 0) << path;
        return text;
    }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
};

// The open fails before the output is cleared, so the caller's text survives. A missing file must
// stay below info level in the log.
TEST_F(FileIoTest, MissingFileIsNotFoundAndLoggedAtDebugOnly) {
    std::string text = "kept";
    EXPECT_EQ(lumra_os_read_file("C:\\lumratest\\absent.conf", text, true), -2);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(log_.has("debug Failed to open file C:\\lumratest\\absent.conf: 2")) << log_.text();
    EXPECT_EQ(log_.count_level("error") + log_.count_level("warning") + log_.count_level("info"), 0u);
}

TEST_F(FileIoTest, WholeFilesRoundTrip) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The reader works in chunks of 4096 bytes: a file of exactly that size needs a further read
    // that returns 0 to end, and one more byte needs a second chunk. The explicit length of 6
    // keeps the text from ending at its NUL.
    const Case cases[] = {
        {"empty", ""},
        {"one chunk", std::string(4096, 'x')},
        {"chunk and a byte", std::string(4097, 'y')},
        {"binary", std::string("a\0b\r\n\xff", 6)},
    };
    for (const Case& c : cases) {
        const std::string path = std::string("C:\\lumratest\\") + c.name + ".bin";
        ASSERT_EQ(lumra_os_write_file(path, c.content), 0) << c.name;
        EXPECT_EQ(read_raw(path), c.content) << c.name;
    }
}

TEST_F(FileIoTest, TrimDropsOnlyTrailingBlanksAndLineEnds) {
    const std::string path = "C:\\lumratest\\server.conf";
    // The leading blanks and the inner line end must survive; only the run after "true" is cut,
    // although it mixes blanks, a tab and line ends.
    ASSERT_EQ(lumra_os_write_file(path, "  [global]\r\nhags = true\r\n \t\r\n"), 0);
    std::string text;
    EXPECT_EQ(lumra_os_read_file(path, text, true), 0);
    EXPECT_EQ(text, "  [global]\r\nhags = true");
}

// The first text is longer on purpose: writing over it in place would leave its tail behind. The
// hidden attribute survives because the temporary file is created with the attributes of the file
// it replaces.
TEST_F(FileIoTest, ReplacingKeepsAttributesAndLeavesNoTemporaryFile) {
    const std::string path = "C:\\lumratest\\lumra.conf";
    ASSERT_EQ(lumra_os_write_file(path, "first version, longer than the second"), 0);
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(lumra_os_write_file(path, "second"), 0);
    EXPECT_EQ(read_raw(path), "second");
    EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD{FILE_ATTRIBUTE_HIDDEN});
    EXPECT_EQ(GetFileAttributesA((path + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
}

// The refusal comes from the attribute check, before a temporary file is created, and is the
// negated access-denied code 5.
TEST_F(FileIoTest, ReadOnlyFileIsRefusedAndUnchanged) {
    const std::string path = "C:\\lumratest\\locked.conf";
    ASSERT_EQ(lumra_os_write_file(path, "original"), 0);
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
    log_.clear();
    EXPECT_EQ(lumra_os_write_file(path, "replacement"), -5);
    EXPECT_TRUE(log_.has("error Failed to open C:\\lumratest\\locked.conf: 5")) << log_.text();
    EXPECT_EQ(read_raw(path), "original");
}

// The service reads its files while it may save them: neither a read of its own in progress
// nor that read's open handle may make the save fail.
TEST_F(FileIoTest, ASaveReplacesTheFileWhileItIsBeingRead) {
    const std::string path = "C:\\lumratest\\read.conf";
    ASSERT_EQ(lumra_os_write_file(path, "first"), 0);
    // Holds the reader inside ReadFile, with its handle open, until the fault is removed.
    const int held = lumra::sim::faults::add(
        {{"point", "win32.ReadFile"}, {"match", {{"path", "*read.conf"}}}, {"action", {{"hang", true}}}});
    ASSERT_GT(held, 0);
    std::string seen;
    int read_rc = 1;
    std::thread reader([&] { read_rc = lumra_os_read_file(path, seen, false); });
    while (lumra::sim::faults::fired(held) == 0) std::this_thread::yield();
    log_.clear();
    // The result is only stored here and checked after the join: an ASSERT that returned now would
    // destroy a running thread object and end the process.
    const int saved = lumra_os_write_file(path, "second");
    // Has to come before the join, as the reader cannot finish while the fault holds it.
    lumra::sim::faults::remove(held);
    reader.join();
    EXPECT_EQ(saved, 0) << log_.text();
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(seen, "first");  // the reader keeps the file it opened
    EXPECT_EQ(read_raw(path), "second");
}

TEST_F(FileIoTest, FailedWriteKeepsThePreviousContent) {
    const std::string path = "C:\\lumratest\\saved.conf";
    ASSERT_EQ(lumra_os_write_file(path, "good configuration"), 0);
    // The write stops after 4 bytes with error 112. Those bytes are in the temporary file, which
    // is deleted, and the step that replaces the target is never reached.
    ASSERT_GT(lumra::sim::faults::add({{"point", "win32.WriteFile"},
                                       {"action", {{"prefix_then_fail", 4}, {"code", 112}}}}),
              0);
    log_.clear();
    EXPECT_EQ(lumra_os_write_file(path, "new configuration"), -112);
    lumra::sim::faults::clear();
    EXPECT_TRUE(log_.has("error Failed to write file C:\\lumratest\\saved.conf: 112")) << log_.text();
    EXPECT_EQ(read_raw(path), "good configuration");
}

// Covers the three states a handle can be in: open, already invalid and null. Each ends as
// INVALID_HANDLE_VALUE, so a repeated call does no harm.
TEST(HandleHelpers, CloseAndInvalidate) {
    lumra::sim::TempHost host;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    close_and_invalidate_handle(event);
    EXPECT_EQ(event, INVALID_HANDLE_VALUE);
    close_and_invalidate_handle(event);  // already invalid: nothing to close
    HANDLE null_handle = nullptr;
    close_and_invalidate_handle(null_handle);
    EXPECT_EQ(null_handle, INVALID_HANDLE_VALUE);
}

}  // namespace
