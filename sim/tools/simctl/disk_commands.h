// simctl's disk and drive commands: the machine's disks as a Windows program sees them, and the
// simulated drives with the files behind them.
#pragma once

#include <string>
#include <vector>

namespace lumra::simctl {

// `simctl disk list [--json] | write N OFFSET FILE | read N OFFSET LENGTH FILE`
int disk_command(const std::vector<std::string>& a);
// `simctl drive list [--json] | pull NAME | insert NAME`
int drive_command(const std::vector<std::string>& a);

}  // namespace lumra::simctl
