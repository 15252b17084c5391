// The figure lines a benchmark gives to scripts/bench:
//   figure <tab> set <tab> name <tab> value <tab> unit <tab> against <tab> reference
// printed with the rest of the program's output for a reader, and, when LUMRA_BENCH_FIGURES
// names a file, appended to that file too, each line with one write: what the simulated host or
// a library prints meanwhile (on either stream) never lands inside a figure there, and
// scripts/bench reads the figures from that file alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumra::bench {

// Writes one figure; false when the figures file could not take the whole line (the run's
// figures are then incomplete, and the program should fail).
inline bool figure(const std::string& set, const std::string& name, double value, const char* unit,
                   const std::string& against, double reference, int digits = 1) {
    char text[512];
    const int len =
        std::snprintf(text, sizeof text, "figure\t%s\t%s\t%.*f\t%s\t%s\t%.*f\n", set.c_str(),
                      name.c_str(), digits, value, unit, against.c_str(), digits, reference);
    if (len <= 0 || std::size_t(len) >= sizeof text) return false;
    std::fputs(text, stdout);
    std::fflush(stdout);
    const char* path = std::getenv("LUMRA_BENCH_FIGURES");
    if (path == nullptr || *path == '\0') return true;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "the figures file %s does not open: errno %d\n", path, errno);
        return false;
    }
    const bool whole = ::write(fd, text, std::size_t(len)) == len;
    ::close(fd);
    if (!whole) std::fprintf(stderr, "a figure did not reach %s whole\n", path);
    return whole;
}

}  // namespace lumra::bench
