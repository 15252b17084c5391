/*
 * Builds a LumraConfig from fixed values, with no input and no shared state, so each call returns
 * an equal but independent message. The public function creates the drives, the group with its
 * virtual drives and the target, and hands the LED, export and consistency-check parts to helpers
 * that fill the message in place. Records refer to one another by drive guid, group number and
 * uuid, so a changed identifier has to be changed wherever it is repeated. The tests also rely on
 * some of the values, such as version 4 and the two subsystems on port 3.
 */
#include "sample_config.h"

#include <cstdint>

namespace luapi::testing {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Values that depend on id keep the drives distinguishable, while the rest are the same for each
// drive. Callers pass -1 as dg_id for a drive that belongs to no group.
PhysicalDriveConfig drive(int id, const char* guid, std::uint32_t flags, int dg_id) {
  PhysicalDriveConfig pd;
  pd.set_pd_id(id);
  pd.set_dg_id(dg_id);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(kAllOnes);
  // The id fills the lowest byte: drive 2 gives 0x3b0002 and drive 7 gives 0x3b0007.
  pd.set_backup_slot_bdf((0x3b << 16) | (0 << 8) | id);
  pd.set_pd_type(PDT_NVME_PCI);
  pd.set_sed_key("kept only in memory");
  pd.set_timeout_ms(20000);
  pd.set_restricted_nr_sects(1953125);
  pd.set_backup_slot_domain(1);
  // Drive uuids start at ...0100, the group uses ...0200, virtual drives start at ...0300 and the
  // target uses ...0400. Ids below 256 therefore keep the ranges apart; drive 7 gets ...0107.
  pd.set_uuid(0x4000000000000100ULL + static_cast<std::uint64_t>(id));
  return pd;
}

void add_led_config(LedConfig* led) {
  led->set_auto_import(true);
  led->set_vendor("Example Systems");
  led->set_product("R2000 backplane");
  led->set_enabled_cmd("0x30 0x70 0x0c 0x01");
  led->set_init_all_led(true);
  led->add_led_bdf(0x30000);
  led->add_led_bdf(0x30100);
  // In a repeated field a zero is stored as an element, unlike a zero in a plain proto3 scalar, so
  // both entries survive encoding.
  led->add_led_domain(0);
  led->add_led_domain(1);
  led->mutable_pwr_reg()->set_addr(0x58);
  led->mutable_pwr_reg()->set_mask(0x300);
  led->mutable_attn_reg()->set_addr(0x58);
  led->mutable_attn_reg()->set_mask(0xc0);
  // The register values fall as the state number rises: state 0 gives 0x300 and 0xc0, which are
  // the full masks set above, and state 1 gives 0x200 and 0x80. State 3 would give zero in both,
  // and a larger number would wrap around because the arithmetic is unsigned.
  for (int state : {LS_OFF, LS_ON, LS_BLINK}) {
    (*led->mutable_pwr_state())[state] = 0x300u - static_cast<std::uint32_t>(state) * 0x100u;
    (*led->mutable_attn_state())[state] = 0xc0u - static_cast<std::uint32_t>(state) * 0x40u;
  }
  led->set_slot_id_offset(4);
  led->set_use_conf_addr(true);
  for (int pattern : {LP_NORMAL, LP_FAILURE, LP_REBUILD, LP_LOCATE, LP_HOTSPARE, LP_MISSING}) {
    // Indexing the map creates the entry, and the reference then fills it in place.
    LedPairState& pair = (*led->mutable_pattern())[pattern];
    pair.set_pwr(LS_ON);
    pair.set_attn(pattern == LP_NORMAL ? LS_OFF : LS_BLINK);
  }
  led->set_use_conf_pattern(true);
  LedPatternSteps& steps = (*led->mutable_special_pattern())[LP_REBUILD];
  // Two steps of 375 ms, first on and then off, make one pass of 750 ms.
  for (int i = 0; i < 2; ++i) {
    LedPatternStep* step = steps.add_pattern_steps();
    step->set_type(LT_ATTN);
    step->set_stat(i == 0 ? LS_ON : LS_OFF);
    step->set_ms(375);
  }
  (*led->mutable_amd_sgpio_blink_rate())[1] = 4;
  AMDSgpioLedPattern& sgpio = (*led->mutable_amd_sgpio_blink_pattern())[2];
  sgpio.set_error(1);
  sgpio.set_locate(2);
  sgpio.set_activity(3);
  led->set_reset_pattern_before_set("normal");
  led->set_ignore_drive_missing(true);
}

void add_exported_port(LumraConfig* config) {
  // The map key is repeated inside the record as port_id, so the two must be changed together.
  ExportedTargetConfig& port = (*config->mutable_exported_map())[3];
  port.set_port_id(3);
  port.mutable_iface_ip()->set_interface("eth1");
  port.mutable_iface_ip()->set_ip("192.0.2.10");
  port.set_trans_type("tcp");
  port.set_addr_fam("ipv4");
  port.set_srvc_id("4420");
  // The subsystem name serves both as map key and as target_name. Drives 0 and 1 get names ending
  // in vd0 and vd1 and device numbers 5 and 6, and only drive 0 is enabled.
  for (int vd : {0, 1}) {
    const std::string name = "nqn.2026-01.example.target:vd" + std::to_string(vd);
    ExportedTargetConfig::Subsystem& sub = (*port.mutable_subsystems())[name];
    sub.set_target_name(name);
    sub.set_dg_id(0);
    sub.set_vd_id(vd);
    sub.set_enable(vd == 0);
    sub.set_dev_path("\\\\.\\PHYSICALDRIVE" + std::to_string(5 + vd));
  }
}

void add_cc_config(CCConfig* cc) {
  cc->set_schedule_mode(CCS_WEEKLY);
  cc->set_base_epoch(1798761600);
  cc->set_policy(CCP_AUTO_FIX);
  cc->add_excluded_dgs(1);
  cc->add_excluded_dgs(3);
  CCTask* task = cc->mutable_cur_task();
  task->set_running(true);
  // The start lies 604800 seconds, one week, after base_epoch, which fits the weekly mode, and the
  // end follows 3600 seconds later.
  task->set_started_epoch(1799366400);
  task->set_end_epoch(1799370000);
  task->set_policy(CCP_AUTO_FIX);
  task->set_manual(true);
  task->set_cur_idx(1);
  task->set_ctlr_id(2);
  // The sub-tasks cover groups 0 and 2, the ones missing from the excluded list of 1 and 3. Their
  // positions come out as 4096 and 12288. Group 0 has an end time and is aborted; group 2, at
  // index 1 like cur_idx, has end time 0.
  for (std::uint32_t dg : {0u, 2u}) {
    CCSubTask* sub = task->add_sub_tasks();
    sub->set_dg_id(dg);
    sub->set_cur_pos(4096 * (dg + 1));
    sub->set_end_pos(1000000);
    sub->set_started_epoch(1799366400 + dg);
    sub->set_end_epoch(dg == 0 ? 1799368000 : 0);
    sub->set_aborted(dg == 0);
    sub->set_nr_cc_errors(65);
    sub->set_nr_ic_errors(1);
    sub->set_estimate_time(600);
    sub->set_dg_uuid(0x4000000000000200ULL + dg);
  }
  (*cc->mutable_dg_cc_error())[0] = true;
  (*cc->mutable_dg_cc_error())[2] = false;
}

}  // namespace

LumraConfig make_sample_config() {
  LumraConfig config;

  // Records kept from a format-2 configuration.
  PhysicalDriveConfig legacy = drive(7, "nqn.2019-08.example:legacy", PDF_NO_METADATA, -1);
  (*config.mutable_pd_map())[legacy.guid()] = legacy;
  (*config.mutable_pd_id_map())[7] = legacy.guid();

  // These strings link the records: the group's drive map uses the first two, both hot-spare lists
  // use the third, and the key map uses the first. Taking them from one array keeps the links
  // intact.
  const char* guids[] = {"nqn.2021-03.example:drive-a", "nqn.2021-03.example:drive-b",
                         "nqn.2021-03.example:drive-c"};
  for (int id = 0; id < 3; ++id) {
    // Drives 0 and 1 are members of group 0, and drive 1 is also marked degraded; drive 2 is a hot
    // spare outside any group. The inner parentheses are needed because ?: binds more loosely than
    // |.
    const std::uint32_t flags =
        id < 2 ? PDF_USED | PDF_DBLFWD | (id == 1 ? PDF_DEGRADED : 0) : PDF_HOTSPARE | PDF_LOCATING;
    (*config.mutable_pd_map_v3())[id] = drive(id, guids[id], flags, id < 2 ? 0 : -1);
  }

  DriveGroupConfig& dg = (*config.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_name("group zero");
  dg.set_mode(DGM_RAID1);
  dg.set_block_num(125000);
  dg.set_free_block_num(1);
  dg.set_used_block_num(2);
  dg.set_flags(DGF_SKIP_HEAD_STRIPE | DGF_INIT | DGF_DIRTY | DGF_READONLY);
  (*dg.mutable_physical_drives_map())[0] = guids[0];
  (*dg.mutable_physical_drives_map())[1] = guids[1];
  dg.set_description("mirrored pair");
  dg.set_rebuild_speed(RBS_HIGH);
  dg.set_sync_pos(4096);
  dg.set_init_type(DGIT_BACKGROUND);
  // The same number appears as dg_uuid in the check sub-task for group 0, where it is computed as
  // ...0200 plus the group number.
  dg.set_uuid(0x4000000000000200ULL);
  for (int vd_id = 0; vd_id < 2; ++vd_id) {
    VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[vd_id];
    vd.set_dg_id(0);
    vd.set_vd_id(vd_id);
    vd.set_name("vd");
    vd.set_serial(vd_id == 0 ? "00A1B2C3D4E5F601" : "00A1B2C3D4E5F602");
    vd.set_model("SER0001");
    // Reads the serial back from the record, so set_serial has to run first.
    vd.set_nqn("nqn.2026-01.example.storage:SER0001" + vd.serial());
    vd.set_vender("vender");
    vd.set_fw_rev("0.01");
    // Drive 0 takes 100 blocks and drive 1 takes 50. With the offsets below, drive 0 covers blocks
    // 1 to 100 and drive 1 starts right behind it at 101.
    vd.set_block_num(100 - 50 * vd_id);
    vd.set_dev_path("\\\\.\\PHYSICALDRIVE3");
    vd.set_state(DGS_INIT);
    vd.set_description("slice");
    vd.set_block_offset(1 + 100 * static_cast<std::uint64_t>(vd_id));
    // Drive 0 carries -1. For drive 1 the expression comes to 0, with the first number placed
    // above the low 16 bits; 1 * 65536 + 2 would give 65538.
    vd.set_cache_dg_vd_id(vd_id == 0 ? -1 : 0 * 65536 + 0);
    vd.set_exported(vd_id == 1);
    vd.set_uuid(0x4000000000000300ULL + static_cast<std::uint64_t>(vd_id));
  }

  NVMeoFTarget& target = (*config.mutable_target_map())[1];
  target.set_target_id(1);
  target.set_trans_type("rdma");
  target.set_trans_addr("198.51.100.7");
  target.set_addr_fam("ipv4");
  target.set_srvc_id("4420");
  target.set_uuid(0x4000000000000400ULL);

  (*config.mutable_hotspares())[-1].add_pd_guids(guids[2]);
  (*config.mutable_hotspares())[0].add_pd_guids(guids[2]);

  add_led_config(config.mutable_led_conf());
  config.mutable_subscription_conf()->set_enabled(true);
  config.set_config_ver(4);

  SedKey& key = (*config.mutable_sed_conf()->mutable_key_map())[guids[0]];
  (*key.mutable_range_key())[0] = "protected:AAECAwQ=";
  (*key.mutable_range_key())[1] = "protected:BQYHCAk=";

  config.set_config_epoch(41);
  add_exported_port(&config);
  add_cc_config(config.mutable_cc_conf());
  // Counted from the lowest byte of this half to the highest of the next, each byte holds its own
  // index, 0x00 to 0x0f, so swapped halves or reversed bytes are easy to spot.
  config.set_uuid_low(0x0706050403020100ULL);
  config.set_uuid_high(0x0f0e0d0c0b0a0908ULL);
  // The value needs more than 32 bits, so a narrower field would cut it.
  config.set_lumra_ver(0x1020002FFFFULL);
  return config;
}

}  // namespace luapi::testing
