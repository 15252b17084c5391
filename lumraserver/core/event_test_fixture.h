// A fresh simulated host per test with the process globals the singletons need (cleaner and
// singleton lock), a captured log, and the sim clock standing still at a known time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lumrasim/clock.h>
#include <lumrasim/testing.h>
#include <sqlite3.h>

#include "lumraserver/host/native_path.h"
#include "lumraserver/host/process_globals.h"
#include "lumraserver/host/shutdown_cleaner.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/platform_test_support.h"

namespace lumra::test {

// Runs statements on the event database file directly, behind the service's back; fails the
// test on an error.
inline void event_db_sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(native_path(get_event_db_path()).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

class EventTest : public ::testing::Test {
  protected:
    static constexpr int64_t kStartEpoch = 1700000000;  // 2023-11-14 22:13:20 UTC

    void SetUp() override {
        set_process_cleaner(&cleaner_);
        set_singleton_lock(&singleton_lock_);
        sim::clock::set_manual(true);
        sim::clock::set_wall(kStartEpoch * 1000000000);
    }
    void TearDown() override {
        cleaner_.run();  // releases the singletons
        set_process_cleaner(nullptr);
        set_singleton_lock(nullptr);
        sim::clock::reset();
    }

    static void advance_seconds(int64_t s) { sim::clock::advance(std::chrono::seconds(s)); }

    // Writes the catalogue file of the install folder.
    static void write_catalogue_file(const std::string& text) {
        CreateDirectoryA("C:\\Program Files\\Vantorix\\l10n", nullptr);
        ASSERT_EQ(lumra_os_write_file("C:\\Program Files\\Vantorix\\l10n\\en-us.json", text), 0);
    }

    // Takes away the catalogue file that the installation ships.
    static void remove_catalogue_file() { DeleteFileA("C:\\Program Files\\Vantorix\\l10n\\en-us.json"); }

    // The database file as SQLite sees it, for checks and set-ups behind the service's back.
    static std::string db_file() { return native_path(get_event_db_path()); }

    static void sql(const std::string& statements) { event_db_sql(statements); }

    // The rows of a query, each column as text ("NULL" for null).
    static std::vector<std::vector<std::string>> rows(const std::string& query) {
        std::vector<std::vector<std::string>> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                row.push_back(text ? text : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    sim::TempHost host_;
    LogCapture log_;
    ShutdownCleaner cleaner_;
    std::recursive_mutex singleton_lock_;
};

}  // namespace lumra::test
