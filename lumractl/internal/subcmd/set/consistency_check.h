#pragma once

#include <memory>

#include "internal/cli/command.h"

namespace lumractl::subcmd {

std::unique_ptr<cli::Command> NewSetConsistencyCheckCommand();

}  // namespace lumractl::subcmd

#include <string>

#include "lumraapi_public.pb.h"

namespace lumractl::subcmd {

// stop_on_error and auto_fix, exactly; false for any other word.
bool consistency_policy(const std::string& word, ::luapi::CCPolicy* policy);

}  // namespace lumractl::subcmd
