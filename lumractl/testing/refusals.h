// Command lines the client refuses before it calls the service, as the command tests list them.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_service.h"

namespace lumractl::testing {

struct Refusal {
    std::vector<std::string> args;
    int code;          // the exit code
    std::string line;  // the status line the error stream begins with
};

// Runs each line against the fixture's service and checks its exit code and status line; a
// syntax error (code 3) is followed by the usage, no other refusal is.
inline void expect_refusals(ClientAndService& f, const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        RunResult r = f.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.line;
        EXPECT_THAT(r.err, ::testing::StartsWith(c.line + "\n"));
        EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << c.line;
    }
}

}  // namespace lumractl::testing
