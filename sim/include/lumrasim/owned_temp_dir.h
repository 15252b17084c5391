// A temporary directory that belongs to the process that made it for as long as that process
// (or a fork of it) lives: it holds a lock on the directory until it removes it. A test that
// crashed or was killed cannot remove its directories; the next one of the same kind that a
// process makes first removes those whose owner is gone.
#pragma once

#include <string>

namespace lumra::sim {

class OwnedTempDir {
public:
    // Makes <temporary folder>/<prefix>XXXXXX. The first one of a prefix in a process first
    // removes the directories of that prefix that no live process holds.
    explicit OwnedTempDir(const std::string& prefix);
    // Removes the directory with everything in it, then lets it go.
    ~OwnedTempDir();
    OwnedTempDir(const OwnedTempDir&) = delete;
    OwnedTempDir& operator=(const OwnedTempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Removes the directories <temporary folder>/<prefix>XXXXXX that no live process holds and
// that are not empty (an empty one may be on its way to its owner's lock); the number removed.
int remove_abandoned_temp_dirs(const std::string& prefix);

}  // namespace lumra::sim
