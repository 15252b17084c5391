// Fixed paths of the service's files under the install folder, the program-files folder
// followed by "\Vantorix". Narrow texts in the system's ANSI code page.
#pragma once

#include <string>

std::string get_conf_path();
std::string get_server_conf_path();
std::string get_event_db_path();
std::string get_log_dir();
std::string get_server_log_path();
std::string get_stdout_log_path();
std::string get_led_conf_dir();
std::string get_led_vendor_list_path();
