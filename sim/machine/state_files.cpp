/*
 * Reads and replaces small files whole, as JSON or as a decimal counter. Both writers build the
 * full text first and hand it to one helper, which puts it in place by a rename.
 */
#include "state_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumra::sim::state_files {

namespace fs = std::filesystem;

nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (text.empty()) return nullptr;
    // Text that is not valid JSON throws here.
    return nlohmann::json::parse(text);
}

namespace {
void write_text_atomic(const std::string& path, const std::string& text) {
    // The process id keeps processes apart; threads of one process would share this name.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp);
        out << text;
        out.flush();
        // The flush brings buffered write errors out before the rename, so a failed write leaves
        // the old file in place.
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, path);
}
}  // namespace

void write_json_atomic(const std::string& path, const nlohmann::json& value) {
    write_text_atomic(path, value.dump(1) + "\n");
}

uint64_t read_counter(const std::string& path) {
    std::ifstream in(path);
    uint64_t v = 0;
    if (in) in >> v;
    return v;
}

void write_counter(const std::string& path, uint64_t value) {
    write_text_atomic(path, std::to_string(value) + "\n");
}

}  // namespace lumra::sim::state_files
