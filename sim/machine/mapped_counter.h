// A generation counter that every process of the machine reads at the cost of one memory load:
// eight bytes of a file under <state>/run/, mapped shared and changed in place by writers that
// hold the machine lock. A cache compares it with the generation it was filled at and looks at
// the shared files only when the two differ.
//
// A reboot or a rebuild of the machine removes run/ with the file in it. Before that,
// `retire_mapped_counters` sets every counter of the directory to kRetired, which matches no
// generation, so a process that still maps the removed file falls back to the shared files and
// maps the new one.
#pragma once

#include <cstdint>
#include <string>

namespace lumra::sim {

class MappedCounter {
public:
    static constexpr uint64_t kRetired = ~0ull;

    MappedCounter() = default;
    ~MappedCounter();
    MappedCounter(const MappedCounter&) = delete;
    MappedCounter& operator=(const MappedCounter&) = delete;

    // Maps `path` (made with the value 0 when missing); false when it cannot be made or mapped.
    // Maps nothing new while the file mapped is still the one at `path`.
    bool map(const std::string& path);
    void unmap();
    bool mapped() const { return word_ != nullptr; }
    // kRetired when nothing is mapped.
    uint64_t load() const;
    // Called with the machine lock held.
    void store(uint64_t value);

private:
    uint64_t* word_ = nullptr;
    uint64_t device_ = 0, inode_ = 0;
    std::string path_;
};

// Marks every counter file (*.seq) directly in `dir` retired; called with the machine lock held
// before the directory is removed.
void retire_mapped_counters(const std::string& dir);

}  // namespace lumra::sim
