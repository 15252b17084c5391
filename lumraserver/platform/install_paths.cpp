/*
 * Each path is built on demand: the shell is asked for the program-files folder and a fixed suffix
 * is appended to its answer. Nothing is cached, created or checked for existence here, so a caller
 * gets a text even when the file is absent.
 */
#include "install_paths.h"

#include "win_api.h"

namespace {

// An unreadable special folder leaves the prefix empty, so the path begins with the suffix.
std::string under_program_files(const char* suffix) {
    char folder[MAX_PATH] = {};
    // The FALSE argument keeps the shell from creating a missing folder.
    if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE)) folder[0] = '\0';
    return std::string(folder) + suffix;
}

}  // namespace

std::string get_conf_path() { return under_program_files("\\Vantorix\\conf\\lumra.conf"); }
std::string get_server_conf_path() {
    return under_program_files("\\Vantorix\\conf\\lumraserver.conf");
}
std::string get_event_db_path() { return under_program_files("\\Vantorix\\conf\\event.db"); }
// The trailing backslash lets a file name be appended directly.
std::string get_log_dir() { return under_program_files("\\Vantorix\\logs\\"); }
std::string get_server_log_path() {
    return under_program_files("\\Vantorix\\logs\\lumra_server.log");
}
std::string get_stdout_log_path() {
    return under_program_files("\\Vantorix\\logs\\lumra_server.stdout.log");
}
std::string get_led_conf_dir() { return under_program_files("\\Vantorix\\led_conf\\"); }
std::string get_led_vendor_list_path() {
    return under_program_files("\\Vantorix\\led_conf\\vendor.yaml");
}
