/*
 * Checks the simulated Win32 file calls against a real directory tree of the host, in which drive
 * C is the folder fs/C under the state directory of the test's TempHost. Files are made and opened
 * through small helpers over CreateFileW. Results are checked from both sides: through Win32
 * calls, and through plain host reads and paths that bypass them. The last error is read right
 * after the call that failed, before another call can replace it. The sharing test also forks a
 * second process onto the same state directory.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <windows.h>

#include "lumrasim/faults.h"
#include "lumrasim/paths.h"
#include "lumrasim/state.h"
#include "lumrasim/testing.h"

namespace lumra::sim {
namespace {

// The default share of 0 makes the open exclusive, so the handle must be closed before the file
// can be opened again for reading or writing.
HANDLE open_file(const char16_t* path, DWORD access, DWORD disposition, DWORD share = 0,
                 DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// A refused open returns before any other call is made, so the caller can still read CreateFileW's
// last error. On the other path the handle is closed first, because it shares nothing and would
// block the test's next open. A short write counts as failure.
bool put(const char16_t* path, const std::string& text, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    HANDLE h = open_file(path, GENERIC_WRITE, CREATE_ALWAYS, 0, flags);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == text.size();
}

// Reads behind the simulated API. A missing file gives an empty string too, so an expected ""
// cannot tell an empty file from an absent one.
std::string host_text(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // Made on the host side because CREATE_ALWAYS creates the file but not the folders above
        // it.
        std::filesystem::create_directories(host_.path("fs/C/Program Files/Vantorix/conf"));
    }
    TempHost host_;
};

TEST_F(Files, SpellingsOfOnePathReachTheSameHostFile) {
    ASSERT_TRUE(put(u"C:\\Program Files\\Vantorix\\conf\\lumra.conf", "abc"));
    std::string expected = host_.path("fs/C/Program Files/Vantorix/conf/lumra.conf");
    for (const char* spelling : {"C:\\Program Files\\Vantorix\\conf\\lumra.conf",
                                 "c:/program files/vantorix/CONF/lumra.conf",
                                 "\\\\?\\C:\\Program Files\\Vantorix\\conf\\lumra.conf",
                                 "\\Program Files\\Vantorix\\conf\\..\\conf\\lumra.conf"}) {
        EXPECT_EQ(native_path(std::string(spelling)), expected) << spelling;
    }
    EXPECT_EQ(host_text(expected), "abc");
}

TEST_F(Files, RootedAndEscapingPathsStayInsideTheStateDirectory) {
    // A path with a leading slash and no drive is rooted on drive C, not on the host's root.
    EXPECT_EQ(native_path(std::string("/etc/lumra/lumra_md.conf")),
              host_.path("fs/C/etc/lumra/lumra_md.conf"));
    // Parent steps stop at the drive's root: the three ".." here have nothing to climb, and
    // etc\passwd lands in fs/C.
    EXPECT_EQ(native_path(std::string("C:\\..\\..\\..\\etc\\passwd")), host_.path("fs/C/etc/passwd"));
    // CreateDirectoryW makes one level at a time, so etc must exist before etc/lumra.
    ASSERT_TRUE(CreateDirectoryW(u"\\etc", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"/etc/lumra", nullptr));
    ASSERT_TRUE(put(u"/etc/lumra/lumra_md.conf", "x"));
    EXPECT_TRUE(std::filesystem::exists(host_.path("fs/C/etc/lumra/lumra_md.conf")));
    // The same path on the host itself must be untouched by the write above.
    EXPECT_FALSE(std::filesystem::exists("/etc/lumra/lumra_md.conf"));
    // A drive the machine does not have.
    EXPECT_EQ(open_file(u"Q:\\x", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, MissingLeafGivesTwoAndMissingFolderGivesThree) {
    EXPECT_EQ(open_file(u"C:\\Program Files\\Vantorix\\conf\\none.conf", GENERIC_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open_file(u"C:\\Program Files\\Vantorix\\nodir\\none.conf", GENERIC_READ, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The attribute query tells a missing folder from a missing leaf just as the open does.
    EXPECT_EQ(GetFileAttributesW(u"C:\\nodir\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, ExactPageFileReadsWholeAndEmptyFileReadsZeroWithSuccess) {
    // The file is exactly as long as the read buffer, so the first read gives no hint of the end.
    // The second one must report it as success with a count of 0.
    std::string page(4096, 'p');
    ASSERT_TRUE(put(u"C:\\page.bin", page));
    ASSERT_TRUE(put(u"C:\\empty.bin", ""));
    HANDLE h = open_file(u"C:\\page.bin", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    char buf[4096];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 4096u);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
    h = open_file(u"C:\\empty.bin", GENERIC_READ, OPEN_EXISTING);
    // A nonzero start value shows that the 0 below was written by ReadFile.
    n = 99;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    CloseHandle(h);
}

TEST_F(Files, DispositionsAndAttributeRulesOfCreate) {
    ASSERT_TRUE(put(u"C:\\hidden.txt", "h", FILE_ATTRIBUTE_HIDDEN));
    // CREATE_ALWAYS on a hidden file is denied unless the caller passes the hidden attribute as
    // well, which put does not do here.
    EXPECT_FALSE(put(u"C:\\hidden.txt", "x"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Clears the denial above. A CREATE_ALWAYS that succeeds over an existing file still sets
    // ERROR_ALREADY_EXISTS, and that is what gets checked.
    SetLastError(0);
    HANDLE h = open_file(u"C:\\hidden.txt", GENERIC_WRITE, CREATE_ALWAYS, 0, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_TRUE(GetFileAttributesW(u"C:\\HIDDEN.txt") & FILE_ATTRIBUTE_HIDDEN);

    ASSERT_TRUE(put(u"C:\\ro.txt", "r"));
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(open_file(u"C:\\ro.txt", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // Only read access is asked for, so the read-only attribute is no obstacle and the refusal
    // comes from CREATE_NEW finding the name taken.
    EXPECT_EQ(open_file(u"C:\\ro.txt", GENERIC_READ, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(Files, SharingIsEnforcedInThisProcessAndAcrossProcesses) {
    ASSERT_TRUE(put(u"C:\\log.txt", "l"));
    HANDLE h = open_file(u"C:\\log.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // This open is willing to share everything it needs, but the first handle shares only reading,
    // so a second writer is refused.
    EXPECT_EQ(open_file(u"C:\\LOG.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Sharing is checked in both directions: the reader has to share writing because the first
    // handle already has write access.
    HANDLE reader = open_file(u"C:\\log.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    pid_t child = fork();
    if (child == 0) {
        // The child opens the same state directory while the parent still holds its handle. Its
        // verdict travels in the exit status, since a gtest failure in the child would not reach
        // the parent, and _exit skips the fixture's teardown there.
        set_state_root(host_.root());
        HANDLE c = open_file(u"C:\\log.txt", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
        _exit(c == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CloseHandle(h);
    // An exclusive open works once the handle is closed, so neither the refused opens nor the
    // child left a claim on the file.
    HANDLE again = open_file(u"C:\\log.txt", GENERIC_WRITE, OPEN_EXISTING);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(Files, FindListsDotEntriesThenNamesInByteOrder) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\led_conf", nullptr));
    for (auto* name : {u"C:\\led_conf\\b.yaml", u"C:\\led_conf\\B.yaml", u"C:\\led_conf\\a.yaml"})
        ASSERT_TRUE(put(name, "x"));
    WIN32_FIND_DATAA data;
    HANDLE f = FindFirstFileA("C:\\led_conf\\*", &data);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // FindFirstFileA already delivers the first entry, which would be lost if the list began with
    // the loop.
    std::vector<std::string> names{data.cFileName};
    while (FindNextFileA(f, &data)) names.push_back(data.cFileName);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(f);
    // "B.yaml" replaced nothing: a case-insensitive namespace keeps the first spelling.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.yaml", "b.yaml"}));
    EXPECT_EQ(FindFirstFileA("C:\\nodir\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, WriteCrashModesLeaveWhatTheyPromise) {
    struct Case {
        nlohmann::json action;
        // The host file's content after the handle is closed, and below it whether WriteFile
        // reported success.
        std::string left;
        bool ok;
    };
    // Nine bytes are written over a file that CREATE_ALWAYS has just emptied, so none of the old
    // text may show. A prefix of 3 leaves "new" of "new-bytes", while "zeros" leaves nine zero
    // bytes and still reports success.
    std::vector<Case> cases = {
        {{{"truncate_then_fail", 112}}, "", false},
        {{{"prefix_then_fail", 3}}, "new", false},
        {"zeros", std::string(9, '\0'), true},
    };
    for (auto& c : cases) {
        // The old content goes in before the fault is added, because put itself calls WriteFile on
        // this path. For the same reason the fault is cleared at the end of each round.
        ASSERT_TRUE(put(u"C:\\cfg.txt", "old-old-old"));
        faults::add({{"point", "win32.WriteFile"}, {"match", {{"path", "*cfg.txt"}}}, {"action", c.action}});
        HANDLE h = open_file(u"C:\\cfg.txt", GENERIC_WRITE, CREATE_ALWAYS);
        DWORD n = 0;
        EXPECT_EQ(bool(WriteFile(h, "new-bytes", 9, &n, nullptr)), c.ok) << c.action.dump();
        CloseHandle(h);
        EXPECT_EQ(host_text(host_.path("fs/C/cfg.txt")), c.left) << c.action.dump();
        faults::clear();
    }
}

TEST_F(Files, ReplacingMoveIsAtomicAndKeepsTheTarget) {
    ASSERT_TRUE(put(u"C:\\a.tmp", "new"));
    ASSERT_TRUE(put(u"C:\\a.conf", "old"));
    // Without the replace flag the move is refused and the source stays, which the second move
    // relies on.
    EXPECT_FALSE(MoveFileExW(u"C:\\a.tmp", u"C:\\a.conf", 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(MoveFileExW(u"C:\\a.tmp", u"C:\\a.conf", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(host_text(host_.path("fs/C/a.conf")), "new");
    EXPECT_EQ(GetFileAttributesW(u"C:\\a.tmp"), INVALID_FILE_ATTRIBUTES);
}

// An open file can be deleted, renamed or replaced only while every open of it shares delete.
TEST_F(Files, AnOpenThatDoesNotShareDeleteHoldsItsFileInPlace) {
    struct Case {
        DWORD share;
        bool moves;
    };
    const Case cases[] = {
        {FILE_SHARE_READ, false},
        {FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        // Both files are made anew in each round: a successful move uses up held.tmp and changes
        // held.conf.
        ASSERT_TRUE(put(u"C:\\held.conf", "old"));
        ASSERT_TRUE(put(u"C:\\held.tmp", "new"));
        HANDLE reader = open_file(u"C:\\held.conf", GENERIC_READ, OPEN_EXISTING, c.share);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        EXPECT_EQ(bool(MoveFileExW(u"C:\\held.tmp", u"C:\\held.conf", MOVEFILE_REPLACE_EXISTING)),
                  c.moves);
        if (!c.moves) {
            // The same open handle gives two different errors: access denied for the replacing
            // move, a sharing violation for the delete.
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_EQ(host_text(host_.path("fs/C/held.conf")), "old");
            EXPECT_FALSE(DeleteFileW(u"C:\\held.conf"));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        } else {
            EXPECT_EQ(host_text(host_.path("fs/C/held.conf")), "new");
        }
        CloseHandle(reader);
        EXPECT_TRUE(DeleteFileW(u"C:\\held.conf"));
        // The result is ignored because held.tmp is left over only in the rounds where the move
        // was refused.
        DeleteFileW(u"C:\\held.tmp");
    }
}

TEST_F(Files, NegativeSeekFailsWith131) {
    ASSERT_TRUE(put(u"C:\\s.bin", "0123456789"));
    HANDLE h = open_file(u"C:\\s.bin", GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // Two back from the end of ten bytes is position 8. The read of 4 then succeeds with the 2
    // bytes that remain, "89".
    EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 8u);
    char c[4];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, c, 4, &n, nullptr));
    EXPECT_EQ(std::string(c, n), "89");
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10);
    CloseHandle(h);
}

}  // namespace
}  // namespace lumra::sim
