/*
 * Packs a raw memory dump into one file: compressed first, then scrambled, then prefixed with its
 * time and written to a folder. The same epoch second gives the file name, the scramble seed and
 * the eight leading bytes, which stay unscrambled so that a reader can take the seed from the file
 * itself.
 */
#include "diag_report.h"

#include <cstring>
#include <ctime>
#include <exception>

#include "gzip.h"
#include "lumraserver/drives/drive_utils.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

std::string diag_report_name(int64_t epoch_seconds) {
    const std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return std::string("diagReport-") + text;
}

std::string diag_report_content(const void* dump, size_t size, int64_t epoch_seconds) {
    std::string body = gzip_compress(dump, size, -1);
    xorshift_scramble(body.data(), body.size(), static_cast<uint64_t>(epoch_seconds));
    // Shifting out the low byte first fixes the byte order whatever the host's: 0x0102 is stored
    // as 02 01 followed by six zero bytes.
    std::string content(8, '\0');
    for (int i = 0; i < 8; ++i)
        content[i] = static_cast<char>(static_cast<uint64_t>(epoch_seconds) >> (8 * i));
    return content + body;
}

std::string write_diag_report_file(const std::string& folder, const void* dump, size_t size,
                                   int64_t epoch_seconds) {
    std::string content;
    try {
        content = diag_report_content(dump, size, epoch_seconds);
    } catch (const std::exception& e) {
        log()->error("Failed to compress diag report: {}", e.what());
        return {};
    }
    // An empty folder gets no separator, so the bare name is then a relative path.
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += diag_report_name(epoch_seconds);
    // The write logs its own failure; "created" only follows a file that exists.
    if (lumra_os_write_file(path, content) != 0) return {};
    log()->info("Diagnostic report created: {}", path);
    return path;
}

}  // namespace lumra
