// A violated internal invariant: logged as "BUGCHECK FAILED: <what> : <check>", then the
// process ends with exit code 999. Nothing after the check may run on a broken invariant.
#pragma once

namespace lumra {

inline constexpr int kBugcheckExitCode = 999;

[[noreturn]] void bugcheck_failed(const char* what, int check);

}  // namespace lumra
