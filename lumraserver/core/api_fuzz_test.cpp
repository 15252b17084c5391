// Every call of the public, private and asynchronous services gets a few hundred random and
// malformed requests as raw bytes, against the initialised core served on a loopback port:
// each answers before its deadline with one of the codes the handlers give (or gRPC's own
// parse failure), and the service still answers a Ping afterwards. The calls are taken in four
// shards (every fourth call in schema order), each a test of its own against a core of its own:
// one test for all of them took minutes on a loaded machine, up to the test time limit.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <lumrasim/testing.h>

#include "api_fuzz_support.h"

namespace lumra {
namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        out += b;
    }
    return bytes.size() > 64 ? out + "..." : out;
}

constexpr size_t kShards = 4;

class ApiFuzz : public ::testing::TestWithParam<size_t> {};

TEST_P(ApiFuzz, EveryCallAnswersMalformedRequestsWithItsOwnCodesAndTheServiceLives) {
    const size_t shard = GetParam();
    sim::TempHost host;
    fuzz::ServedCore served;
    ASSERT_TRUE(served.up());
    ASSERT_TRUE(served.populated());
    const std::vector<fuzz::FuzzedCall> calls = fuzz::all_calls();
    ASSERT_EQ(calls.size(), 63u) << "58 public, 3 private and 2 asynchronous calls";

    // The deadline only tells a hang: a loaded machine answers the slowest calls in seconds.
    fuzz::RawClient client(served.channel(), std::chrono::seconds(60),
                           std::chrono::milliseconds(5));
    fuzz::Tally tally;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        for (size_t c = shard; c < calls.size(); c += kShards) {
            const uint64_t seed = 0x5eed0000ull + round * 1000 + c;
            fuzz::RequestGenerator generator(seed);
            const std::string bytes = generator.make(calls[c].request);
            const fuzz::Outcome outcome = client.send(calls[c], bytes);
            tally.add(calls[c], outcome);
            ASSERT_TRUE(fuzz::allowed(outcome))
                << calls[c].path << " seed " << seed << ": " << fuzz::code_name(outcome.code)
                << " \"" << outcome.message << "\" for " << bytes.size() << " bytes " << hex(bytes);
        }
    }
    for (size_t c = shard; c < calls.size(); c += kShards)
        EXPECT_EQ(tally.per_call[calls[c].path], static_cast<uint64_t>(kRounds));
    EXPECT_GT(tally.per_status["0 OK"], 0u) << "some requests must get through to the handlers";
    EXPECT_GT(tally.per_status["13 INTERNAL"], 0u) << "some requests must fail to parse";
    EXPECT_TRUE(served.answers_ping());
}

INSTANTIATE_TEST_SUITE_P(Shards, ApiFuzz, ::testing::Range(size_t{0}, kShards));

}  // namespace
}  // namespace lumra
