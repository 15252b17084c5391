// lumractl as a program of its own, so the completion scripts can be tried in a real shell
// against a fake service.
#include "cmd/lumractl/root.h"

int main(int argc, char** argv) {
    return lumractl::run_tree(lumractl::NewRootCommand(),
                              std::vector<std::string>(argv, argv + argc));
}
