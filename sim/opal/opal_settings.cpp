// The Opal settings of the machine's drives and the lock state of their global range, which
// lives for one boot of the machine and is shared by its processes.
#include <filesystem>
#include <string>

#include "../machine/state_files.h"
#include "lumrasim/machine.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/state.h"
#include "lumrasim/trace.h"

namespace lumra::sim {
namespace {

using nlohmann::json;

// Turns two hex digits into each byte, so "0aFF" gives 0x0A, 0xFF. An empty string gives an empty
// PIN, which matches a host that sends no challenge.
std::vector<uint8_t> unhex(const std::string& name, const std::string& s) {
    if (s.size() % 2) throw MachineError(name + ": admin1_pin has an odd number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        const std::string two = s.substr(i, 2);
        // Checked before stoul, which would also accept a leading space or sign, such as "+5".
        if (two.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw MachineError(name + ": admin1_pin is not hex");
        out.push_back(uint8_t(std::stoul(two, nullptr, 16)));
    }
    return out;
}

// Adds one named deviation to p. Names that set the same field replace each other, so the last
// discovery name in a list wins, while the boolean ones add up.
void apply_profile(const std::string& name, const std::string& profile, OpalProfile& p) {
    using D = OpalProfile::Discovery;
    if (profile == "discovery_length_beyond_buffer") p.discovery = D::kLengthBeyondBuffer;
    else if (profile == "descriptor_past_buffer") p.discovery = D::kDescriptorPastBuffer;
    else if (profile == "zero_first_descriptor") p.discovery = D::kZeroFirstDescriptor;
    else if (profile == "tsn_9_bytes") p.tsn = OpalProfile::Tsn::kNineBytes;
    else if (profile == "tsn_equals_hsn") p.tsn = OpalProfile::Tsn::kEqualsHsn;
    else if (profile == "compacket_beyond_buffer") p.compacket_beyond_buffer = true;
    else if (profile == "set_fail") p.set_fail = true;
    else if (profile == "set_truncated") p.set_truncated = true;
    else throw MachineError(name + ": unknown Opal profile " + profile);
}

// The range as the description gives it: a drive described as locked is locked both ways, and
// one with locking enabled has both locks enabled.
OpalRangeState described(const OpalDesc& d) {
    OpalRangeState r{d.read_lock_enabled, d.write_lock_enabled, d.read_locked, d.write_locked};
    // Drives without a locking feature get the default range, whatever lock fields their
    // description carries.
    if (d.kind == OpalKind::kNone || d.kind == OpalKind::kTperOnly) return OpalRangeState{};
    // Locked implies enabled here, because a lock that is set but not enabled refuses nothing.
    if (d.locking_flags & (kOpalLockingEnabled | kOpalLocked))
        r.read_lock_enabled = r.write_lock_enabled = true;
    if (d.locking_flags & kOpalLocked) r.read_locked = r.write_locked = true;
    return r;
}

std::string state_file(const std::string& name) {
    return machine_state_root() + "/opal/" + name + ".json";
}

// The boot id is stored with the range so that a later reader can tell whether the machine has
// restarted since.
json to_json(const OpalRangeState& r) {
    return {{"boot", boot_id()},
            {"read_lock_enabled", r.read_lock_enabled},
            {"write_lock_enabled", r.write_lock_enabled},
            {"read_locked", r.read_locked},
            {"write_locked", r.write_locked}};
}

}  // namespace

// Collects the settings from up to three places, later ones winning: the NVMe controller, the disk
// entry of that name, then the machine-wide "opal" object. A null result stands for a drive
// without Opal settings, and an empty object is treated the same way.
json opal_settings(const Machine& m, const std::string& name) {
    json j;
    if (const NvmeControllerDesc* c = m.find_nvme(name)) j = c->opal;
    if (m.find_disk(name) && m.raw.contains("disks") && m.raw["disks"].is_array())
        for (const json& d : m.raw["disks"])
            if (d.is_object() && d.value("name", std::string()) == name) j = d.value("opal", json());
    if (m.raw.contains("opal") && m.raw["opal"].is_object() && m.raw["opal"].contains(name)) {
        if (!j.is_object()) j = json::object();
        // Merges key by key, so an override of "locked" alone keeps the other settings; a null
        // value removes its key.
        j.merge_patch(m.raw["opal"][name]);
    }
    return j.is_object() && !j.empty() ? j : json();
}

OpalDesc opal_desc_from_json(const std::string& name, const json& j) {
    OpalDesc d;
    d.name = name;
    // JSON type errors are turned into MachineError with the drive's name. Errors from unhex and
    // apply_profile are MachineError already and pass through unchanged.
    try {
        const std::string version = j.value("version", std::string("2.0"));
        const std::string ssc = j.value("ssc", std::string());
        // An "enterprise" ssc decides the kind whatever the version says, and a version not listed
        // here falls through to Opal 2.
        d.kind = ssc == "enterprise" ? OpalKind::kEnterprise
                 : version == "1.0"  ? OpalKind::kOpal1
                 : version == "tper" ? OpalKind::kTperOnly
                 : version == "none" ? OpalKind::kNone
                                     : OpalKind::kOpal2;
        d.base_comid = uint16_t(j.value("base_comid", 0x07FE));
        d.num_comids = uint16_t(j.value("num_comids", 1));
        d.locking_flags = uint8_t(j.value("locking_flags", 0x01));
        // Sets both bits, since a locked drive must also report locking as enabled.
        if (j.value("locked", false)) d.locking_flags |= kOpalLocked | kOpalLockingEnabled;
        d.lock_on_reset = j.value("lock_on_reset", true);
        if (j.contains("admin1_pin")) d.admin1_pin = unhex(name, j["admin1_pin"].get<std::string>());
        d.tsn = j.value("tsn", 0x1001u);
        for (const json& code : j.value("extra_ssc", json::array())) d.extra_ssc_codes.push_back(code.get<uint16_t>());
        for (const json& p : j.value("profiles", json::array())) apply_profile(name, p.get<std::string>(), d.profile);
        d.profile.reply_delay_ms = j.value("reply_delay_ms", 0u);
    } catch (const json::exception& e) {
        throw MachineError(name + ": bad Opal settings: " + e.what());
    }
    return d;
}

// Yields the range state that holds now: the saved one when it is from this boot, a relocked one
// after a restart, or the described one on first use.
OpalRangeState opal_range_state(const OpalDesc& desc) {
    OpalRangeState r = described(desc);
    // A drive described without enabled locks never consults the state file, so an older saved
    // state cannot lock it.
    if (desc.name.empty() || (!r.read_lock_enabled && !r.write_lock_enabled)) return r;
    const std::string path = state_file(desc.name);
    // Held from the read to the write, so that another process taking the same lock cannot save a
    // change in between and have it overwritten.
    StateLock lock;
    const json saved = state_files::read_json(path);
    if (saved.is_object()) {
        // Keys missing from the file fall back to the description.
        r.read_lock_enabled = saved.value("read_lock_enabled", r.read_lock_enabled);
        r.write_lock_enabled = saved.value("write_lock_enabled", r.write_lock_enabled);
        r.read_locked = saved.value("read_locked", r.read_locked);
        r.write_locked = saved.value("write_locked", r.write_locked);
        if (saved.value("boot", std::string()) == boot_id()) return r;
        // A new boot: the drive was powered off since, and LockOnReset relocks what is enabled.
        if (desc.lock_on_reset) {
            r.read_locked = r.read_lock_enabled;
            r.write_locked = r.write_lock_enabled;
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Storing the state under the current boot id makes the relock happen once. An unlock saved
    // afterwards carries the same id, so the next call returns it unlocked.
    state_files::write_json_atomic(path, to_json(r));
    return r;
}

// Replaces the drive's whole saved state under the current boot id. A drive without a name has no
// file and is skipped.
void opal_save_range_state(const std::string& name, const OpalRangeState& r) {
    if (name.empty()) return;
    const std::string path = state_file(name);
    StateLock lock;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    state_files::write_json_atomic(path, to_json(r));
    trace::emit("opal.range", {{"drive", name}, {"read_locked", r.read_refused()}, {"write_locked", r.write_refused()}});
}

// Answers for a drive by name, working from the settings and the state file without an OpalModel.
OpalRangeState opal_media_state(const std::string& name) {
    const json settings = opal_settings(current_machine(), name);
    if (settings.is_null()) return OpalRangeState{};
    try {
        return opal_range_state(opal_desc_from_json(name, settings));
    } catch (const MachineError& e) {
        // Settings the TPer cannot start with: the drive keeps its media closed.
        trace::emit("opal.refused", {{"drive", name}, {"reason", e.what()}});
        // Both locks are enabled and set, because a set lock alone would not refuse access.
        return OpalRangeState{true, true, true, true};
    }
}

}  // namespace lumra::sim
