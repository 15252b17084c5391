// lumractl with one extra command that completes live drive-group ids, so the completion
// scripts can be tried in a real shell against a fake service.
#include "cmd/lumractl/root.h"
#include "internal/luapi/listing.h"

int main(int argc, char** argv) {
    auto root = lumractl::NewRootCommand();
    auto dg = std::make_unique<lumractl::cli::Command>("drive_group <DG_ID>");
    dg->aliases = {"dg"};
    dg->short_help = "Show details of a drive group";
    dg->run = [](lumractl::cli::Command&, const lumractl::cli::Args&) { return lumractl::Error(); };
    dg->complete = [](lumractl::cli::Command&, const lumractl::cli::Args& args,
                      const std::string&) {
        lumractl::cli::CompletionAnswer answer;
        if (args.empty()) answer.candidates = lumractl::api::GetExistDGIDs();
        answer.directive = lumractl::cli::kDirectiveNoFileComp;
        return answer;
    };
    root->find_child("describe")->add(std::move(dg));
    return lumractl::run_tree(std::move(root), std::vector<std::string>(argv, argv + argc));
}
