/*
 * Finds the LED description file of the machine by narrowing from maker to vendor folder to file.
 * select_led_conf_file reads maker and model, get_led_vendor turns the maker into a folder name
 * through the vendor list, and then either default.yaml or the first entry of the vendor folder
 * that fits the model is taken. A fitting sub-folder hands the decision to match_led_index, whose
 * answer is final. The output path is written only on success, so on failure the caller's text
 * stays as it was.
 */
#include "lumraserver/led/led_conf_select.h"

#include <map>
#include <stdexcept>
#include <vector>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "lumraserver/gpu/bar1_windows.h"
#include "lumraserver/host/native_path.h"
#include "lumraserver/led/wmi_sysinfo.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"
#include "lumraserver/platform/pci_device.h"
#include "lumraserver/platform/win_api.h"

namespace {

// The folder path without the trailing backslash that get_led_conf_dir gives.
std::string led_conf_folder() {
    std::string dir = get_led_conf_dir();
    // Callers join names with a backslash of their own, so one left here would be doubled. back()
    // must not be called on an empty string, hence the first test.
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    return dir;
}

// A failed system query answers -1, or a status code of its own.
std::string query_error_text(int rc) {
    return rc == -1 ? std::string("the system query failed") : lumra::errno_text(rc);
}

// The names in a folder in listing order; false (with the Windows error) when it cannot be listed.
bool list_folder(const std::string& folder, std::vector<std::string>& names, DWORD& error) {
    WIN32_FIND_DATAA data{};
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        // Read at once, since a later Windows call may overwrite the thread's last error.
        error = GetLastError();
        return false;
    }
    // FindFirstFileA has already filled data with the first entry, so the name is taken before the
    // next one is asked for.
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return true;
}

bool file_exists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The expressions come from a file: the matcher must take time in proportion to the text and
// a bounded stack whatever they hold, so it does not backtrack. Lookaround and back-references
// need backtracking; such an expression is refused as invalid.
bool full_match(const std::string& text, const std::string& expression) {
    RE2::Options options;
    // The error text travels in the exception below, so RE2 need not print it as well.
    options.set_log_errors(false);
    const RE2 compiled(expression, options);
    if (!compiled.ok())
        throw std::invalid_argument("invalid regular expression: " +
                                    lumra::echoed_input(compiled.error()));
    // The expression has to cover the whole text: "R7.*" does not fit "PowerBox R750", but
    // ".*R7.*" does.
    return RE2::FullMatch(text, compiled);
}

}  // namespace

int get_led_vendor(const std::string& manufacturer, std::string& vendor) {
    const std::string folder = led_conf_folder();
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    // Checked before the list is read, so that an installation without the folder answers
    // -kENOENT, like an unlisted maker, and not the -kEIO of an unreadable list.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        lumra::log()->info("Missing vendor list in {}", get_led_conf_dir());
        return -lumra::kENOENT;
    }
    const std::string list_path = get_led_vendor_list_path();
    // The map is sorted by folder name, so a maker listed under two vendors gets the
    // alphabetically first one, whatever the order in the file.
    std::map<std::string, std::vector<std::string>> vendors;
    try {
        const YAML::Node root = YAML::LoadFile(lumra::native_path(list_path));
        // A list without this key leaves the map empty and ends as an unsupported maker. A value
        // of another shape makes as() throw, which gives -kEIO.
        if (root["vendors"])
            vendors = root["vendors"].as<std::map<std::string, std::vector<std::string>>>();
    } catch (const std::exception& e) {
        lumra::log()->error("Failed to parse {}: {}", list_path, e.what());
        return -lumra::kEIO;
    }
    for (const auto& [name, makers] : vendors) {
        for (const auto& maker : makers) {
            if (maker == manufacturer) {
                vendor = name;
                return 0;
            }
        }
    }
    lumra::log()->info("Not a LED supported vendor \"{}\"", manufacturer);
    return -lumra::kENOENT;
}

// Tries the entries one after another and takes the first whose conditions all hold. The path is
// built from the entry's name alone; whether that file exists is not checked here.
int match_led_index(const std::shared_ptr<LumraHandle>& kernel, std::string& path,
                    const std::string& folder) {
    const std::string index_path = folder + "\\index.yaml";
    if (!file_exists(index_path)) {
        lumra::log()->warn("Missing index.yaml in {}", folder);
        return -lumra::kENOENT;
    }
    try {
        const YAML::Node root = YAML::LoadFile(lumra::native_path(index_path));
        const YAML::Node index = root["index"];
        if (!index) {
            lumra::log()->warn("Invalid index.yaml header format in {}", folder);
            return -lumra::kEINVAL;
        }
        if (!index.IsMap()) {
            lumra::log()->warn("Invalid index.yaml index format in {}", folder);
            return -lumra::kEINVAL;
        }
        for (const auto& entry : index) {
            const std::string name = entry.first.as<std::string>();
            const YAML::Node attributes = entry.second;
            // A malformed entry ends the search even if a later one would fit, but an earlier
            // match returns before it is reached.
            if (!attributes.IsMap()) {
                lumra::log()->warn("Invalid index.yaml attribute format in {}", folder);
                return -lumra::kEINVAL;
            }
            // Starts as true, so an entry without conditions, such as "any: {}", fits every
            // machine and hides the entries after it.
            bool matched = true;
            if (const YAML::Node sysinfo = attributes["sysinfo"]) {
                for (const auto& condition : sysinfo) {
                    const std::string attribute = condition.first.as<std::string>();
                    const std::string expression = condition.second.as<std::string>();
                    std::string value;
                    const int rc = get_sysinfo(attribute, value);
                    // An attribute that cannot be read ends the whole search instead of passing
                    // over the entry, as a later entry might otherwise be chosen wrongly.
                    if (rc != 0) {
                        lumra::log()->warn("Failed to get sysinfo attr {}, {}", attribute,
                                           query_error_text(rc));
                        return -lumra::kEINVAL;
                    }
                    if (!full_match(value, expression)) {
                        matched = false;
                        // The remaining attributes are not queried once one has failed to fit, so
                        // an unreadable attribute behind it does no harm.
                        break;
                    }
                }
            }
            if (const YAML::Node sku = attributes["cpu_sku"]) {
                const std::string wanted = sku.as<std::string>();
                std::string actual;
                const int rc = lumra_os_get_cpu_sku(kernel, actual);
                // Unlike a failed sysinfo query, an unreadable SKU leaves matched as it is, and
                // the entry is judged by its other conditions. The SKU is compared as plain text,
                // not as an expression.
                if (rc != 0)
                    lumra::log()->debug("Failed to get cpu sku {}", query_error_text(rc));
                else
                    matched = matched && wanted == actual;
            }
            if (const YAML::Node gen = attributes["cpu_gen"]) {
                const std::string expression = gen.as<std::string>();
                // full_match stands on the left so that it runs even when matched is already
                // false; an invalid cpu_gen expression is thus reported whatever the other
                // conditions gave.
                matched = full_match(cpu_brand_string(), expression) && matched;
            }
            if (matched) {
                path = folder + "\\" + name + ".yaml";
                return 0;
            }
        }
    } catch (const std::exception& e) {
        // Broken YAML, values that do not convert and invalid expressions from full_match all
        // arrive here and give -kEIO.
        lumra::log()->error("Failed to parse {}: {}", index_path, e.what());
        return -lumra::kEIO;
    }
    lumra::log()->warn("No matched LED config in {}", folder);
    return -lumra::kENOENT;
}

int select_led_conf_file(const std::shared_ptr<LumraHandle>& kernel, std::string& path,
                         bool default_file) {
    std::string manufacturer;
    std::string model;
    if (int rc = get_sysinfo("sys_vendor", manufacturer); rc != 0) return rc;
    if (int rc = get_sysinfo("product_name", model); rc != 0) return rc;
    std::string vendor;
    if (int rc = get_led_vendor(manufacturer, vendor); rc != 0) return rc;

    const std::string root = led_conf_folder();
    std::vector<std::string> names;
    DWORD error = 0;
    if (!list_folder(root, names, error)) {
        lumra::log()->warn("Failed to open {}: {}", root, error);
        // This is the negated Windows error number, not one of the lumra codes:
        // ERROR_PATH_NOT_FOUND, 3, comes back as -3.
        return -static_cast<int>(error);
    }
    bool found = false;
    // Compared with the listed names, so letter case counts here although Windows ignores it when
    // opening files: "acme" in the list does not find a folder "Acme".
    for (const auto& name : names) found = found || name == vendor;
    if (!found) return -lumra::kENOENT;
    const std::string vendor_folder = root + "\\" + vendor;

    if (default_file) {
        const std::string candidate = vendor_folder + "\\default.yaml";
        if (!file_exists(candidate)) return -lumra::kENOENT;
        path = candidate;
        return 0;
    }

    // list_folder appends, so without this the names of the root folder would be looked up under
    // the vendor folder too.
    names.clear();
    if (!list_folder(vendor_folder, names, error)) {
        lumra::log()->warn("Failed to open {}: {}", vendor_folder, error);
        return -static_cast<int>(error);
    }
    // The first fitting entry in listing order wins, not the longest or closest name: for the
    // model "PowerBox R750", a folder R7 listed before R75.yaml is taken.
    for (const auto& name : names) {
        const std::string entry = vendor_folder + "\\" + name;
        const DWORD attributes = GetFileAttributesA(entry.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            const bool denied = error == ERROR_ACCESS_DENIED;
            lumra::log()->warn("Failed to stat {}: {}", entry,
                               lumra::errno_text(absent   ? lumra::kENOENT
                                                 : denied ? lumra::kEACCES
                                                          : lumra::kEINVAL));
            // One entry that cannot be examined is logged and passed over; the others still get
            // their chance.
            continue;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (name.empty() || model.find(name) != std::string::npos)
                return match_led_index(kernel, path, entry);
            continue;
        }
        const size_t yaml = name.find(".yaml");
        // The base is the text before the first ".yaml", so "R75.yaml.bak" counts as "R75".
        // default.yaml goes through the same test and drops out as long as the model does not
        // contain "default". A file named just ".yaml" has an empty base and fits any model.
        if (name.size() > 4 && yaml != std::string::npos) {
            const std::string base = name.substr(0, yaml);
            if (base.empty() || model.find(base) != std::string::npos) {
                path = entry;
                return 0;
            }
        }
    }
    return -lumra::kENOENT;
}
