/*
 * Checks the completion scripts and the requests behind them. One test has a real bash load the
 * script from the LUMRACTL_PROBE program and reads back the candidates; the others go through
 * run_client or the api functions. Each test sets up a ClientEnv before it touches the client, and
 * live ids come from a FakeService, or from a closed port when the service is to be absent.
 */
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/lumractl/root.h"
#include "internal/cli/completion_request.h"
#include "internal/luapi/connection.h"
#include "internal/luapi/listing.h"
#include "testing/client_env.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using testing::ClientEnv;
using ::testing::ElementsAre;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::run_client;

// Output of a bash that loaded the script and asked its completion function for the
// candidates of words (the last one is being completed).
std::string bash_candidates(const std::vector<std::string>& words) {
    std::string script =
        std::string("source <(\"") + LUMRACTL_PROBE + "\" completion bash) || exit 9\n";
    // Exit code 8 means the script loaded but registered no completion function. pclose returns a
    // wait status, so on Linux it appears in the result as "<exit 2048>".
    script += "complete -p lumractl | grep -q __lumractl_complete || exit 8\n";
    script += "COMP_WORDS=(\"" + std::string(LUMRACTL_PROBE) + "\"";
    // Starts at 1 because the probe's path takes the place of words[0]. The quotes keep an empty
    // last word as a word of its own; a word must not contain a single quote.
    for (std::size_t i = 1; i < words.size(); ++i) script += " '" + words[i] + "'";
    // The index of the last word, 1 for {"lumractl", "cr"}; words must not be empty, or the
    // subtraction wraps.
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
    script += "__lumractl_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // A name of its own, so that test runs side by side do not run each other's script.
    std::string path = ::testing::TempDir() + "/lumractl_completion_XXXXXX";
    // mkstemp replaces the X's in path itself, so the later run and unlink use the real file name.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return "<no script file>";
    if (FILE* f = ::fdopen(fd, "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::string out;
    // Without the startup files, the user's own bash settings cannot affect the candidates.
    if (FILE* p = ::popen(("cd /tmp && bash --norc --noprofile " + path).c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        int status = ::pclose(p);
        if (status != 0) out += "<exit " + std::to_string(status) + ">";
    }
    ::unlink(path.c_str());
    return out;
}

TEST(CompletionCommand, BashCompletesCommandsAliasesFlagsAndLiveIds) {
    ClientEnv env;
    FakeService service;
    // These ids are the "0\n3\n" expected from the case that passes this service's port.
    service.state().dg_ids = {0, 3};
    struct Case {
        std::vector<std::string> words;
        std::string candidates;
    } cases[] = {
        {{"lumractl", "cr"}, "create\n"},
        {{"lumractl", "crt"}, "crt\n"},  // an alias that begins no name
        {{"lumractl", "de"}, "delete\ndescribe\n"},
        {{"lumractl", "desc", "d"}, "drive_group\n"},
        {{"lumractl", "desc", "dg", "--daemon-port", service.port_text(), ""}, "0\n3\n"},
        {{"lumractl", "describe", "drive_group", "--verb"}, "--verbosity\n"},
        {{"lumractl", "completion", ""}, "bash\nzsh\nfish\n"},
        {{"lumractl", "completion", "z"}, "zsh\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(bash_candidates(c.words), c.candidates);
    }
}

TEST(CompletionCommand, CompletionRequestAnswersWithDescriptionsAndDirective) {
    ClientEnv env;
    auto r = run_client({"__complete", "cre"});
    EXPECT_EQ(r.code, 0);
    // A tab separates name and description, and the last line carries the directive rather than a
    // candidate.
    EXPECT_EQ(r.out, "create\tCreate a RAID component\n:4\n");
    r = run_client({"__completeNoDesc", "completion", ""});
    EXPECT_EQ(r.out, "bash\nzsh\nfish\n:4\n");
    EXPECT_TRUE(testing::log_lines(env).empty());
}

TEST(CompletionCommand, LiveIdsOfAStoppedServiceAreEmpty) {
    ClientEnv env;
    testing::ClosedPort no_service;
    // Choosing the port succeeds although nothing listens there, so the absence shows only in the
    // empty list below.
    ASSERT_FALSE(api::SetPort(no_service.port()));
    EXPECT_TRUE(api::GetExistDGIDs().empty());
    api::reset();
}

TEST(CompletionCommand, ScriptsForEachShell) {
    ClientEnv env;
    struct Case {
        const char* shell;
        // A line the shell's script must contain to attach its completion function to lumractl.
        const char* entry;
    } cases[] = {
        {"bash", "complete -F __lumractl_complete lumractl"},
        {"zsh", "compdef _lumractl lumractl"},
        {"fish", "complete -c lumractl -f -a '(__lumractl_complete)'"},
    };
    for (const auto& c : cases) {
        auto r = run_client({"completion", c.shell});
        EXPECT_EQ(r.code, 0) << c.shell;
        EXPECT_THAT(r.out, HasSubstr(c.entry));
        EXPECT_EQ(r.err, "");
    }
    // Descriptions reach zsh and fish through the request that carries them.
    EXPECT_THAT(run_client({"completion", "fish"}).out, HasSubstr(" __complete "));
}

TEST(CompletionCommand, AnythingButOneKnownShellExitsTwoSilently) {
    // An unknown shell, no argument and one too many: the first fails the word check, the others
    // the count check.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"completion", "powershell"},
          {"completion"},
          {"completion", "bash", "zsh"}}) {
        ClientEnv env;
        auto r = run_client(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        // The texts that args_check puts in its errors must not reach the user.
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace lumractl
