// Wire points that are easy to get wrong, checked through the generated descriptors: every
// field (number, name, type) of every message of the three message files, written from the
// schema tables, and every value of every enumeration in declaration order.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lumra_proto_registry.h"
#include "lumraapi_async.pb.h"
#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"

namespace {

namespace gp = google::protobuf;

// A type as the schema writes it, with names relative to the package.
std::string relative_name(const std::string& full_name) {
  // A name without this prefix is returned unchanged, so a type from another package would show up
  // under its full name. Nested types keep their outer message:
  // "luapi.ExportedTargetConfig.IfaceIP" becomes "ExportedTargetConfig.IfaceIP", which is how the
  // table rows must spell it.
  const std::string prefix = "luapi.";
  // Passing position 0 to rfind lets it match only at the very start of the string, so the
  // comparison acts as a starts-with test. A "luapi." further inside a name would not be cut out.
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Gives the type of a single value, without "repeated" or "map". Callers that need those use
// spelled(), which calls this function for plain fields and separately for the key and the value
// of a map.
std::string type_of(const gp::FieldDescriptor* field) {
  // Message and enumeration fields need their own branches because type_name() answers just
  // "message" or "enum" for them. Without these two lines, swapping one message type for another
  // under the same field number would go unnoticed.
  if (field->type() == gp::FieldDescriptor::TYPE_MESSAGE) return relative_name(field->message_type()->full_name());
  if (field->type() == gp::FieldDescriptor::TYPE_ENUM) return relative_name(field->enum_type()->full_name());
  // For scalars this is the keyword of the schema language, such as "int32" or "bytes". It follows
  // the declared wire type and not the C++ type, so int32 and sint32 compare as different although
  // both are held in the same C++ integer.
  return field->type_name();
}

// Builds the type text that is compared, character by character, with the last part of a table
// entry. It covers map, repeated and the type name only. A field that changed nothing but its
// packing or its presence tracking would still give the same text; the byte cases in the second
// test look at packing for two fields.
std::string spelled(const gp::FieldDescriptor* field) {
  // The map test has to come first. A map field is stored as a repeated field of a generated entry
  // message, so is_repeated() is true for it as well, and the line below would otherwise spell it
  // as "repeated" followed by the name of that entry type.
  if (field->is_map()) {
    const gp::Descriptor* entry = field->message_type();
    // There is no space after the comma, so table rows must write "map<int32,string>" and not
    // "map<int32, string>". A value of message type goes through type_of() too and loses its
    // package prefix: pd_map gives "map<string,PhysicalDriveConfig>".
    return "map<" + type_of(entry->map_key()) + "," + type_of(entry->map_value()) + ">";
  }
  return (field->is_repeated() ? "repeated " : "") + type_of(field);
}

// "1 pd_map map<string,PhysicalDriveConfig>; 2 ..." -> one line per field, in number order.
std::vector<std::string> expected_fields(const char* text) {
  // The entries are kept in the order in which the row lists them and are not sorted here. Since
  // actual_fields() sorts by number, a row has to be written in ascending field order or the
  // comparison fails even when its content is right.
  std::vector<std::string> out;
  std::stringstream all(text);
  std::string item;
  // Splitting at ';' means that a line break between two string literals of a row needs no blank:
  // "...string>;" followed directly by "3 dg_map ..." still separates, and the blanks after other
  // semicolons are skipped by the word extraction below.
  while (std::getline(all, item, ';')) {
    std::stringstream words(item);
    std::string number, name, type, rest;
    // Rows end in "; ", so the last piece is a lone blank. Reading two words from it fails and the
    // piece is dropped, which keeps an empty entry out of the result.
    if (!(words >> number >> name)) continue;
    // The type is taken as the whole remainder and not as one more word, because it can contain a
    // blank. For "6 led_bdf repeated uint32" a third word extraction would stop after "repeated"
    // and lose the element type.
    std::getline(words, rest);
    // The remainder still begins with the blank that followed the name, so it is cut here. Two
    // rules for rows follow: each entry must have a type, because find_first_not_of would
    // otherwise return npos and substr would throw, and nothing may stand between the type and its
    // ';', because trailing blanks are kept and compared.
    type = rest.substr(rest.find_first_not_of(' '));
    // Number, name and type are joined with single blanks, exactly as actual_fields() does it.
    // Extra blanks between the parts of a row entry therefore make no difference, but the two
    // functions must keep the same format.
    out.push_back(number + " " + name + " " + type);
  }
  return out;
}

// Produces the descriptor's side of the comparison in the same "number name type" form as
// expected_fields(). Nothing is filtered out, so a field that is missing from the table and a
// field that is missing from the schema both lead to vectors of different content.
std::vector<std::string> actual_fields(const gp::Descriptor* message) {
  std::vector<std::string> out;
  // field(i) counts by position in the declaration, not by field number, so i says nothing about
  // the number. In a message with gaps, such as PhysicalDriveConfig going from 11 to 13, the
  // number has to come from field->number().
  for (int i = 0; i < message->field_count(); ++i) {
    const gp::FieldDescriptor* field = message->field(i);
    out.push_back(std::to_string(field->number()) + " " + field->name() + " " + spelled(field));
  }
  // The sort makes the result independent of where a field stands in the schema source. It
  // compares numbers and not text, since as text "10 config_epoch uint64" would come before "2
  // pd_id_map ...".
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // stoi reads the leading digits and stops at the first blank, so "10 config_epoch uint64"
    // yields 10. Each string starts with a number because the loop above put it there, and field
    // numbers are unique within a message, so there are no ties whose order could vary.
    return std::stoi(a) < std::stoi(b);
  });
  return out;
}

// "PDS_UNKNOWN 0, PDS_ONLINE 1, ..." -> one entry per value, in declaration order.
std::vector<std::string> expected_values(const char* text) {
  // Works like expected_fields() but with ',' as the separator and the name ahead of the number.
  // For "DGF_SKIP_HEAD_STRIPE 65536, DGF_READONLY 32768" it returns two entries in just that
  // order, and no sorting follows on either side.
  std::vector<std::string> out;
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ',')) {
    std::stringstream words(item);
    std::string name, number;
    // Both words must be present for an entry to count. A piece without a number is dropped
    // silently here, but the result is then one entry short of the descriptor's list, so the slip
    // still shows as a failed comparison.
    if (words >> name >> number) out.push_back(name + " " + number);
  }
  return out;
}

// Unlike actual_fields(), this does not sort: value(i) runs in declaration order and that order is
// part of what the test pins. Reordering values in the schema fails the test although the numbers
// on the wire stay the same.
std::vector<std::string> actual_values(const gp::EnumDescriptor* enumeration) {
  std::vector<std::string> out;
  for (int i = 0; i < enumeration->value_count(); ++i) {
    out.push_back(enumeration->value(i)->name() + " " + std::to_string(enumeration->value(i)->number()));
  }
  return out;
}

// One table line, used by both tables below with a different content format: entries of "number
// name type" closed by ';' for messages, and entries of "name number" parted by ',' for
// enumerations. Both members point at string literals, which live as long as the program, so
// nothing is owned or freed.
struct Row {
  // Name without the package, since the test puts "luapi." in front of it. For a nested message
  // the outer name and a dot are part of it, as in "ExportedTargetConfig.Subsystem".
  const char* name;
  const char* content;
};

// Persisted records first (the configuration file, the on-drive copies and the client's MD
// store), then messages whose numbering has gaps, moved fields or two-byte tags, then every
// other message with fields, by name.
const Row kMessages[] = {
    {"LumraConfig",
     "1 pd_map map<string,PhysicalDriveConfig>; 2 pd_id_map map<int32,string>;"
     "3 dg_map map<int32,DriveGroupConfig>; 4 target_map map<int32,NVMeoFTarget>;"
     "5 hotspares map<int32,HotsparePDs>; 6 led_conf LedConfig;"
     "7 subscription_conf SubscriptionConfig; 8 config_ver uint32; 9 sed_conf SedConfig;"
     "10 config_epoch uint64; 11 pd_map_v3 map<int32,PhysicalDriveConfig>;"
     "12 exported_map map<int32,ExportedTargetConfig>; 13 cc_conf CCConfig; 14 uuid_low uint64;"
     "15 uuid_high uint64; 16 lumra_ver uint64; "},
    {"HotsparePDs",
     "1 pd_guids repeated string; "},
    {"SubscriptionConfig",
     "1 enabled bool; "},
    {"PhysicalDriveConfig",
     "1 pd_id int32; 2 dg_id int32; 3 guid string; 4 flags uint32; 5 rebuild_pos uint64;"
     "6 backup_slot_bdf uint32; 7 pd_type PhysicalDriveType; 8 sed_key string;"
     "9 timeout_ms uint32; 10 restricted_nr_sects uint64; 11 backup_slot_domain uint32;"
     "13 uuid uint64; "},
    {"DriveGroupConfig",
     "1 dg_id int32; 2 name string; 3 mode DriveGroupMode; 4 block_num uint64;"
     "5 free_block_num uint64; 6 used_block_num uint64; 7 flags uint32;"
     "8 physical_drives_map map<int32,string>;"
     "9 virtual_drives_map map<int32,VirtualDriveConfig>; 10 description string;"
     "11 rebuild_speed RebuildSpeed; 12 sync_pos uint64; 13 init_type DriveGroupInitType;"
     "29 uuid uint64; 30 resync_after_rebuild bool; "},
    {"VirtualDriveConfig",
     "1 dg_id int32; 2 vd_id int32; 3 name string; 4 nqn string; 5 vender string;"
     "6 model string; 7 serial string; 8 fw_rev string; 9 block_num uint64; 10 dev_path string;"
     "11 state DriveGroupState; 12 description string; 13 block_offset uint64;"
     "14 cache_dg_vd_id int32; 15 exported bool; 19 uuid uint64; "},
    {"NVMeoFTarget",
     "1 target_id int32; 2 trans_type string; 3 trans_addr string; 4 addr_fam string;"
     "5 srvc_id string; 6 uuid uint64; "},
    {"LedConfig",
     "1 auto_import bool; 2 vendor string; 3 product string; 4 enabled_cmd string;"
     "5 init_all_led bool; 6 led_bdf repeated uint32; 7 pwr_reg LedReg; 8 attn_reg LedReg;"
     "9 pwr_state map<int32,uint32>; 10 attn_state map<int32,uint32>; 11 slot_id_offset uint32;"
     "12 use_conf_addr bool; 13 pattern map<int32,LedPairState>; 14 use_conf_pattern bool;"
     "15 led_domain repeated uint32; 16 special_pattern map<int32,LedPatternSteps>;"
     "17 amd_sgpio_blink_rate map<int32,uint32>;"
     "18 amd_sgpio_blink_pattern map<int32,AMDSgpioLedPattern>;"
     "19 reset_pattern_before_set string; 20 ignore_drive_missing bool; "},
    {"LedReg",
     "1 addr uint32; 2 mask uint32; "},
    {"LedPairState",
     "1 pwr LedState; 2 attn LedState; "},
    {"LedPatternSteps",
     "1 pattern_steps repeated LedPatternStep; "},
    {"LedPatternStep",
     "1 type LedType; 2 stat LedState; 3 ms uint32; "},
    {"AMDSgpioLedPattern",
     "1 error uint32; 2 locate uint32; 3 activity uint32; "},
    {"SedConfig",
     "1 key_map map<string,SedKey>; "},
    {"SedKey",
     "1 range_key map<uint32,string>; "},
    {"CCConfig",
     "1 schedule_mode CCScheduleMode; 2 base_epoch uint64; 3 policy CCPolicy;"
     "4 excluded_dgs repeated uint32; 5 cur_task CCTask; 6 dg_cc_error map<uint32,bool>; "},
    {"CCTask",
     "1 running bool; 2 started_epoch int64; 3 end_epoch int64; 4 policy CCPolicy;"
     "6 sub_tasks repeated CCSubTask; 7 manual bool; 8 cur_idx int32; 9 ctlr_id int32; "},
    {"CCSubTask",
     "1 dg_id uint32; 2 cur_pos uint64; 3 end_pos uint64; 4 started_epoch int64;"
     "5 end_epoch int64; 6 aborted bool; 7 nr_cc_errors uint32; 8 nr_ic_errors uint32;"
     "9 estimate_time uint64; 10 dg_uuid uint64; "},
    {"ExportedTargetConfig",
     "1 port_id int32; 2 iface_ip ExportedTargetConfig.IfaceIP; 3 trans_type string;"
     "4 addr_fam string; 5 srvc_id string;"
     "6 subsystems map<string,ExportedTargetConfig.Subsystem>; "},
    {"ExportedTargetConfig.IfaceIP",
     "1 interface string; 2 ip string; "},
    {"ExportedTargetConfig.Subsystem",
     "1 target_name string; 2 dg_id int32; 3 vd_id int32; 4 enable bool; 5 dev_path string; "},
    {"MDConfig",
     "1 pd_map map<uint32,MDPhysicalDrive>; 2 dg_map map<uint32,MDDriveGroup>; "},
    {"MDPhysicalDrive",
     "1 id int32; 2 guid string; 3 dg_id int32; 4 model string; 5 slot_id string;"
     "6 capacity uint64; 7 part_table bytes; 8 md_part_map map<string,uint32>; "},
    {"MDVirtualDrive",
     "1 id int32; 2 md_uuid string; 3 dg_id int32; 4 capacity uint64; "},
    {"MDDriveGroup",
     "1 id int32; 2 mode string; 3 pds map<int32,string>; 4 vds map<int32,MDVirtualDrive>;"
     "5 capacity uint64; "},
    {"PhysicalDriveAbstract",
     "1 slot_id int32; 2 pd_id uint32; 3 dg_id int32; 4 guid string; 5 model string;"
     "6 sector_num uint64; 7 state PhysicalDriveState; 8 rebuild_cur_pos uint64;"
     "9 rebuilding_dg_id int32; 10 is_locating bool; 11 dg_state DriveGroupState;"
     "12 sync_cur_pos uint64; 13 sync_end_pos uint64; 14 devpath string;"
     "15 rebuild_end_pos uint64; 2045 serial string; 2046 numa_node int32; 2047 uuid uint64; "},
    {"ServiceStatusReply",
     "1 service_ready bool; 3 controller_available bool; 4 need_reboot bool;"
     "5 subscription_enabled bool; "},
    {"VirtualDriveDescribeRequest",
     "1 vd_id int32; 2 dg_id int32; "},
    {"TestReply",
     "1 total_gpu_request int32; 2 total_cpu_request int32; 3 inflight_gpu_request int32;"
     "4 inflight_cpu_request int32; "},
    {"ResourceChangeInfo",
     "1 types repeated ResourceType; "},
    {"ConfigEditRequest",
     "1 type ConfigType; 2 led_conf LedConfig; 3 sed_conf SedConfig; "},
    {"ConfigDescribeReply",
     "1 led_conf LedConfig; 2 sed_reply SedDescribeReply; "},
    {"ConfigDeleteRequest",
     "1 type ConfigType; 2 sed_req SedDeleteRequest; "},
    {"PhysicalDriveEditRequest",
     "1 pd_id int32; 2 attr string; 3 val string; 4 sed_key PhysicalDriveSedKey;"
     "5 assume_clean bool; "},
    {"PhysicalDriveInfo",
     "1 slot_id int32; 2 pd_id int32; 3 dg_id int32; 4 guid string; 5 model string;"
     "6 sector_num uint64; 7 state PhysicalDriveState; 8 rebuild_cur_pos uint64;"
     "9 rebuilding_dg_id int32; 11 dg_state DriveGroupState; 14 devpath string;"
     "15 rebuild_end_pos uint64; 16 estimate_time uint64; 17 numa_node int32;"
     "18 is_locating bool; 19 hotspare string; 20 vwc EnableStatus; 21 uuid uint64;"
     "22 type PhysicalDriveType; 23 wearout int32; 24 critical_warning int32;"
     "25 sed_state string; 26 copy_src_pdid int32; 27 lba_shift int32; 28 vwc_always_on bool;"
     "29 support_discard_zero bool; 30 support_write_uncor bool; 31 assumed_clean bool;"
     "32 serial string; "},
    {"PhysicalDriveDetailInfo",
     "1 uuid uint64; 2 guid string; 3 pd_id int32; 4 dg_id int32; 5 slot_id int32;"
     "6 type PhysicalDriveType; 7 model string; 8 sector_num uint64; 9 devpath string;"
     "10 numa_node int32; 11 state PhysicalDriveState; 12 vwc EnableStatus;"
     "13 is_locating bool; 14 hotspare string; 15 sed_state string; 16 rebuild_cur_pos uint64;"
     "17 rebuilding_dg_id int32; 18 rebuild_end_pos uint64; 19 estimate_time uint64;"
     "20 dg_state DriveGroupState; 21 wearout int32; 22 critical_warning int32;"
     "23 smart_log NVMeSMARTLog; 24 copy_src_pdid int32; 25 assumed_clean bool;"
     "26 serial string; 27 support_discard_zero EnableStatus; "},
    {"DriveGroupInfo",
     "1 dg_id int32; 2 block_num uint64; 3 free_block_num uint64; 4 used_block_num uint64;"
     "5 mode DriveGroupMode; 6 state DriveGroupState; 7 pd_ids repeated int32; 8 vd_num int32;"
     "9 attrs map<string,string>; 10 sync_cur_pos uint64; 11 sync_end_pos uint64;"
     "12 rebuilding_dg_id int32; 13 cc_running bool; 14 cc_error bool; 15 estimate_time uint64;"
     "16 nqn string; 17 vendor string; 18 model string; 19 serial string; 20 fw_rev string;"
     "21 prefer_controller int32; 22 running_controller int32; 23 strip_shift uint32;"
     "24 free_ranges repeated AllocRange; 25 cur_vwc bool; 26 saved_vwc bool;"
     "27 journal_support bool; 28 journal_mode DriveGroupJournalMode; 29 uuid uint64;"
     "30 is_all_ssd bool; 31 cur_pd_vwc bool; 32 saved_pd_vwc bool; 33 can_manual_online bool;"
     "34 is_pd_support_vwc bool; 35 is_pd_vwc_always_on bool; 36 is_rescue_mode_enabled bool;"
     "37 copyback_running bool; 38 copyback_src_pd_id int32; 39 copyback_dst_pd_id int32;"
     "40 copyback_spare bool; 41 support_write_uncor bool; 42 is_pd_need_discard_zero bool;"
     "43 is_readonly_mode_enabled bool; 44 transforming_vd_id int32; 45 assumed_clean bool; "},
    {"DriveGroupAbstract",
     "1 dg_id int32; 2 block_num uint64; 3 free_block_num uint64; 4 used_block_num uint64;"
     "5 mode DriveGroupMode; 6 state DriveGroupState; 7 pd_ids repeated int32; 8 vd_num int32;"
     "9 sync_cur_pos uint64; 10 sync_end_pos uint64; 11 rebuilding_dg_id int32;"
     "12 cc_running bool; 13 cc_error bool; 14 estimate_time uint64;"
     "15 prefer_controller int32; 16 running_controller int32; 17 uuid uint64;"
     "18 copyback_running bool; 19 transforming_vd_id int32; 20 assumed_clean bool; "},
    {"DriveGroupCreateRequest",
     "1 name string; 2 pd_ids repeated uint32; 3 is_nqn bool; 4 mode DriveGroupMode;"
     "5 description string; 8 init_type DriveGroupInitType; 9 controller_id int32;"
     "10 strip_shift uint32; 11 skip_pd_dealloc bool; 12 create_journal bool; "},
    {"DriveGroupCreateReply",
     "2 dg_id int32; 3 dg_uuid uint64; "},
    {"SCSIDriveListReply",
     "2 scsi_drives repeated SCSIDrive; "},
    {"PhysicalDriveListReply",
     "3 physical_drives repeated PhysicalDriveInfo; "},
    {"PhysicalDriveDescribeReply",
     "3 physical_drive_detail PhysicalDriveDetailInfo; "},
    {"DriveGroupListReply",
     "2 drive_groups repeated DriveGroupAbstract; "},
    {"DriveGroupDescribeReply",
     "2 drive_group DriveGroupInfo; "},
    {"VirtualDriveCreateReply",
     "2 vd_id int32; 3 vd_uuid uint64; "},
    {"VirtualDriveListReply",
     "2 virtual_drives repeated VirtualDriveAbstract; 3 failed_vd_ids repeated int32; "},
    {"VirtualDriveDescribeReply",
     "2 virtual_drive VirtualDriveInfo; "},
    {"NVMeDriveListReply",
     "2 nvme_drives repeated NVMeDrive; "},
    {"RemoteTargetConnectReply",
     "2 target_id int32; 3 target_uuid uint64; "},
    {"RemoteTargetDisconnectReply",
     "2 failed_target_ids repeated FailedIDStatus; "},
    {"RemoteTargetListReply",
     "2 targets repeated NVMeoFTargetInfo; "},
    {"ControllerInfo",
     "1 fullname string; 2 serial string; 3 uuid_legacy string; 5 sn string; 9 numa_node int32;"
     "10 state ControllerState; 11 prefer_dg_ids repeated int32;"
     "12 running_dg_ids repeated int32; 14 gpu_uuid string; 15 uuid uint64; "},
    {"ControllerReplaceRequest",
     "1 id int32; "},
    {"CCDescribeReply",
     "1 schedule_mode CCScheduleMode; 2 schedule_base_epoch int64;"
     "3 excluded_dgs repeated uint32; 4 cc_policy CCPolicy; 5 next_schedule_epoch int64;"
     "7 cur_tasks map<uint32,CCTask>; 8 excluded_dg_uuids repeated uint64; "},
    {"ManagedResourcesInfo",
     "1 pds repeated PhysicalDrive; 2 cxs repeated Controller; 3 dgs repeated DriveGroup;"
     "4 vds repeated VirtualDrive; 5 ets repeated ExportTarget; 6 rts repeated RemoteTarget;"
     "8 cc_info ConsistencyCheck; "},
    {"PhysicalDrive",
     "1 uuid uint64; 2 pd_id int32; 3 dg_uuid uint64; 4 dg_id int32; 5 guid string;"
     "6 slot_id int32; 7 state PhysicalDriveState; 8 type PhysicalDriveType; 9 model string;"
     "10 sector_num uint64; 11 numa_node int32; 12 vwc EnableStatus; 13 wearout int32;"
     "14 critical_warning int32; 15 rebuild_cur_pos uint64; 16 rebuild_end_pos uint64;"
     "17 rebuilding_dg_id int32; 18 rebuilding_dg_uuid uint64; 19 dg_state DriveGroupState;"
     "20 dev_path string; 21 estimate_time uint64; 22 is_locating bool;"
     "23 is_global_hotspare bool; 24 hotspares repeated uint64; 26 lba_shift int32;"
     "27 vwc_always_on bool; 28 support_discard_zero bool; 29 support_write_uncor bool;"
     "30 assumed_clean bool; 31 serial string; 32 fw_version string; 33 sed_state SedState;"
     "34 manufacturer string; 35 form_factor string; 36 protocol string;"
     "37 smart_log NVMeSMARTLog; "},
    {"VirtualDrive",
     "1 uuid uint64; 2 vd_id int32; 3 dg_uuid uint64; 4 dg_id int32; 6 block_num uint64;"
     "7 dev_path string; 8 subsys_name string; 9 vd_state DriveGroupState;"
     "10 cache_state StripeCacheState; 11 cache_uuid uint64; 12 backend_uuid uint64;"
     "13 serial string; 14 et_uuids repeated uint64; 15 sync_status float;"
     "16 transform_running bool; 17 transforming_vd_id int32;"
     "18 transform_estimate_time uint64; 19 spdk bool; 20 spdk_512e bool; "},
    {"DriveGroup",
     "1 uuid uint64; 2 dg_id int32; 3 mode DriveGroupMode; 4 state DriveGroupState;"
     "5 block_num uint64; 6 free_block_num uint64; 7 used_block_num uint64;"
     "8 pd_uuids repeated uint64; 9 vd_num int32; 10 attrs map<string,string>;"
     "11 sync_cur_pos uint64; 12 sync_end_pos uint64; 13 rebuilding_dg_uuid uint64;"
     "14 cc_running bool; 15 cc_error bool; 16 estimate_time uint64; 17 nqn string;"
     "18 vendor string; 19 model string; 20 serial string; 21 fw_rev string;"
     "22 prefer_cx uint64; 23 running_cx uint64; 24 strip_shift uint32; 25 cur_vwc bool;"
     "26 saved_vwc bool; 27 cur_pd_vwc bool; 28 saved_pd_vwc bool; 29 is_pd_support_vwc bool;"
     "30 is_pd_vwc_always_on bool; 31 is_all_ssd bool; 32 journal_support bool;"
     "33 journal_mode DriveGroupJournalMode; 34 can_manual_online bool;"
     "35 is_rescue_mode_enabled bool; 36 copyback_running bool; 37 copyback_src_pd_id int32;"
     "38 copyback_dst_pd_id int32; 39 copyback_spare bool; 40 support_write_uncor bool;"
     "41 is_pd_need_discard_zero bool; 42 transform_running bool; 43 transforming_vd_id int32;"
     "44 assumed_clean bool; 45 init_type DriveGroupInitType; "},
    {"Controller",
     "1 uuid uint64; 2 id int32; 3 gpu_uuid string; 4 fullname string; 5 sn string;"
     "7 numa_node int32; 8 state ControllerState; 9 fan_support bool; 10 temp_support bool;"
     "11 temperature uint32; 12 fan_speed uint32; 14 pcie_link PCIeLink; 15 vbios_ver string;"
     "16 temp_threshold_slowdown uint32; 17 location_service_label string;"
     "18 location_ordinal_value uint32; "},
    {"AllocRange",
     "1 offset uint64; 2 len uint64; "},
    {"AllocRanges",
     "1 ranges repeated AllocRange; 2 need_transform bool; "},
    {"CCSetExcludedDGsRequest",
     "1 dg_ids repeated uint32; "},
    {"CCSetPolicyRequest",
     "1 policy CCPolicy; "},
    {"CCSetScheduleModeRequest",
     "1 mode CCScheduleMode; 2 base_epoch uint64; "},
    {"CCStartManualTaskRequest",
     "1 dg_ids repeated uint32; 2 policy CCPolicy; "},
    {"ConfigDescribeRequest",
     "1 type ConfigType; "},
    {"ConsistencyCheck",
     "1 setting ConsistencyCheckSetting; 2 cur_tasks map<uint32,ConsistencyCheckTaskInfo>; "},
    {"ConsistencyCheckSetting",
     "1 schedule_mode CCScheduleMode; 2 schedule_base_epoch int64; "
     "3 next_schedule_epoch int64; 4 cc_policy CCPolicy; 5 excluded_dg_ids repeated uint32; "
     "6 excluded_dg_uuids repeated uint64; "},
    {"ConsistencyCheckSubTask",
     "1 dg_id uint32; 2 dg_uuid uint64; 3 cur_pos uint64; 4 end_pos uint64; "
     "5 started_epoch int64; 6 end_epoch int64; 7 aborted bool; 8 nr_cc_errors uint32; "
     "9 nr_ic_errors uint32; 10 estimate_time uint64; "},
    {"ConsistencyCheckTaskInfo",
     "1 running bool; 2 manual bool; 3 ctlr_id int32; 4 ctlr_uuid uint64; "
     "5 started_epoch int64; 6 end_epoch int64; 7 policy CCPolicy; 8 cur_idx int32; "
     "9 sub_tasks repeated ConsistencyCheckSubTask; "},
    {"ControllerDescribeReply",
     "1 controller ControllerInfo; 2 gdev_status GdevStatus; "},
    {"ControllerDescribeRequest",
     "1 ctlr_id int32; "},
    {"ControllerDisableRequest",
     "1 id int32; 2 force bool; "},
    {"ControllerEnableRequest",
     "1 id int32; "},
    {"ControllerListReply",
     "1 controllers map<int32,ControllerInfo>; "},
    {"ControllerScanReply",
     "1 ctlr_id int32; "},
    {"DGCopybackRequest",
     "1 src_pdid int32; 2 dst_pdid int32; 3 spare bool; "},
    {"DGLegacyOffset",
     "1 sg_idx uint32; 2 sg_len uint32; 3 pq_off uint32; 4 tf_off uint64; "},
    {"DGLegacyOffsetList",
     "1 offsets repeated DGLegacyOffset; "},
    {"DriveGroupDeleteReply",
     "1 failed_dgs repeated FailedIDStatus; "},
    {"DriveGroupDeleteRequest",
     "1 dg_ids repeated uint32; "},
    {"DriveGroupDescribeRequest",
     "1 dg_id int32; "},
    {"DriveGroupDisableReply",
     "1 dev_list repeated string; "},
    {"DriveGroupEditRequest",
     "1 dg_id int32; 2 attr string; 3 val string; "},
    {"DriveGroupEnableRequest",
     "1 dev_list repeated string; "},
    {"DriveGroupListIDReply",
     "1 dg_ids repeated uint32; "},
    {"DriveGroupListRequest",
     "1 dg_ids repeated int32; 2 all bool; "},
    {"EventDeleteRequest",
     "1 epoch int64; 2 entries int32; "},
    {"EventInfo",
     "1 id uint64; 2 epoch uint64; 3 severity EventSeverity; 4 message_version uint64; "
     "5 event_type uint64; 6 event_keys map<string,string>; "},
    {"EventJsonEntity",
     "1 code uint64; 2 severity string; 3 messages map<string,string>; "},
    {"EventJsonReply",
     "1 eventjson_map map<string,EventJsonEntity>; "},
    {"EventListReply",
     "1 event_list repeated EventInfo; "},
    {"EventListRequest",
     "1 starttime uint64; 2 endtime uint64; 3 severity EventSeverity; "
     "4 eventtypes repeated uint64; "},
    {"ExportTarget",
     "1 et_id int32; 2 uuid uint64; 3 port_id int32; 4 trans_type string; 5 addr_fam string; "
     "6 srvc_id string; 7 interface string; 8 ip string; 9 subsystem_uuids repeated uint64; "
     "10 spdk bool; "},
    {"ExportedTargetInfo",
     "1 port_id int32; 2 iface_ip ExportedTargetInfo.IfaceIP; 3 trans_type string; "
     "4 addr_fam string; 5 srvc_id string; 6 subsystems map<string,ExportedTargetSubsystem>; "
     "7 real_port_id int32; 8 id int32; 9 uuid uint64; 10 spdk bool; "},
    {"ExportedTargetSubsystem",
     "1 name string; 2 dg_id int32; 3 vd_id int32; 4 dev_path string; 5 spdk_512e bool; "},
    {"ExtendedVersionReply",
     "1 kmod_version string; "},
    {"ExtendedVirtualDriveCreateReply",
     "1 vd_id int32; 2 vd_uuid uint64; "},
    {"ExtendedVirtualDriveCreateRequest",
     "1 name string; 2 dg_id int32; 3 size uint64; 4 all_size bool; 5 description string; "
     "6 force_clean bool; "},
    {"FailedIDStatus",
     "1 id uint32; 2 code uint32; 3 error_message string; "},
    {"GdevDGEvent",
     "1 event_type GdevEventType; 2 dg_id uint32; 3 pos uint64; "},
    {"GdevPDEvent",
     "1 event_type GdevEventType; 2 dg_id uint32; 3 pd_idx uint32; 4 op uint32; 5 slba uint64; "
     "6 nlb uint32; 7 status_field uint32; "},
    {"GdevStatus",
     "1 temperature uint32; 2 fan_speed uint32; 3 throttle_reasons repeated ThrottleReason; "
     "4 temp_threshold TemperatureThreshold; 5 fan_support bool; 6 temp_support bool; "
     "7 gpu_clock_mhz uint32; 8 pcie_link PCIeLink; 9 vbios_ver string; "},
    {"MDDriveImportRequest",
     "1 dev_path1 string; 2 dev_path2 string; "},
    {"NVMeDrive",
     "1 nqn string; 2 slot_id int32; 3 vendor string; 4 model string; 5 serial string; "
     "6 fw_rev string; 7 capacity uint64; 8 dev_path string; 9 binded bool; 10 nsid int32; "
     "11 address string; 12 numa_node int32; 13 is_root bool; 14 sed_state string; "},
    {"NVMeDriveListPathReply",
     "1 nvme_paths repeated string; "},
    {"NVMeSMARTLog",
     "1 critical_warning uint32; 2 temperature uint32; 3 available_spare uint32; "
     "4 spare_thresh uint32; 5 percent_used uint32; "
     "6 endurance_group_critical_warning_summary uint32; 7 data_units_read_low uint64; "
     "8 data_units_read_high uint64; 9 data_units_written_low uint64; "
     "10 data_units_written_high uint64; 11 host_reads_low uint64; 12 host_reads_high uint64; "
     "13 host_writes_low uint64; 14 host_writes_high uint64; "
     "15 controller_busy_time_low uint64; 16 controller_busy_time_high uint64; "
     "17 power_cycles_low uint64; 18 power_cycles_high uint64; 19 power_on_hours_low uint64; "
     "20 power_on_hours_high uint64; 21 unsafe_shutdown_low uint64; "
     "22 unsafe_shutdown_high uint64; 23 media_errors_low uint64; 24 media_errors_high uint64; "
     "25 number_of_error_log_entries_low uint64; 26 number_of_error_log_entries_high uint64; "
     "27 warning_composite_temperature_time uint32; "
     "28 critical_composite_temperature_time uint32; "
     "29 thermal_temperature_1_transition_count uint32; "
     "30 thermal_temperature_2_transition_count uint32; "
     "31 thermal_temperature_1_total_time uint32; 32 thermal_temperature_2_total_time uint32; "},
    {"NVMeoFTargetCreateRequest",
     "1 target ExportedTargetInfo; "},
    {"NVMeoFTargetInfo",
     "1 target_id int32; 2 trans_type string; 3 trans_addr string; 4 addr_fam string; "
     "5 srvc_id string; 6 uuid uint64; 7 nqn_ns_wwids map<string,NqnNamespace>; "},
    {"NqnNamespace",
     "1 wwids repeated string; "},
    {"PCIeLink",
     "1 max_gen uint32; 2 curr_gen uint32; 3 max_width uint32; 4 curr_width uint32; "},
    {"PhysicalDriveCreateParameter",
     "1 nvme_devs repeated string; 2 door_bell_forward bool; 3 replace bool; "
     "4 pd_ids repeated int32; 5 restricted_size uint64; 6 uuid uint64; 7 no_metadata bool; "},
    {"PhysicalDriveCreateReply",
     "1 pds repeated PhysicalDriveCreateResult; "},
    {"PhysicalDriveCreateRequest",
     "1 nvme_devs repeated string; 2 door_bell_forward bool; 3 restricted_size uint64; "
     "4 disable_write_uncor bool; 5 sed_init_type PhysicalDriveSedInitType; "
     "6 sed_key PhysicalDriveSedKey; 7 blkfwd_discard_zero bool; 8 disable_lazy_dbl bool; "},
    {"PhysicalDriveCreateResult",
     "1 pd_id int32; 2 guid string; 3 code int32; 4 error_message string; 5 reqname string; "
     "6 pd_uuid uint64; "},
    {"PhysicalDriveDeleteParameter",
     "1 pd_ids repeated uint32; 2 replace bool; "},
    {"PhysicalDriveDeleteReply",
     "1 failed_pds repeated FailedIDStatus; "},
    {"PhysicalDriveDeleteRequest",
     "1 pd_ids repeated uint32; 2 replace bool; 3 secure_erase bool; "},
    {"PhysicalDriveDescribeRequest",
     "1 pd_id int32; "},
    {"PhysicalDriveListRequest",
     "1 dg_id int32; 2 all bool; 3 free bool; "},
    {"PhysicalDriveReplaceRequest",
     "1 old_pd_id int32; 2 new_dev string; 3 blkfwd_discard_zero bool; "},
    {"PhysicalDriveSedKey",
     "1 orig_key string; 2 new_key string; 3 psid string; "},
    {"PingReply",
     "1 seed uint32; "},
    {"PingRequest",
     "1 seed uint32; "},
    {"PortIdStatus",
     "1 id uint32; 2 code uint32; 3 error_message string; "},
    {"RemoteTarget",
     "1 rt_id int32; 2 uuid uint64; 3 trans_type string; 4 trans_addr string; "
     "5 addr_fam string; 6 srvc_id string; 7 nqn_ns_wwids map<string,NqnNamespace>; "},
    {"RemoteTargetConnectRequest",
     "1 trans_type string; 2 trans_addr string; 3 addr_fam string; 4 srvc_id string; "},
    {"RemoteTargetDisconnectRequest",
     "1 target_ids repeated uint32; "},
    {"SCSIDrive",
     "1 wwid string; 2 slot_id int32; 3 model string; 4 capacity uint64; 5 dev_path string; "
     "6 binded bool; 7 is_root bool; "},
    {"SedDeleteRequest",
     "1 flags uint32; 2 guid string; 3 range uint32; "},
    {"SedDescribeReply",
     "1 guids repeated string; "},
    {"TemperatureThreshold",
     "1 temp_threshold_shutdown uint32; 2 temp_threshold_slowdown uint32; "
     "3 temp_threshold_mem_max uint32; 4 temp_threshold_gpu_max uint32; "
     "5 temp_threshold_acoustic_max uint32; "},
    {"VersionReply",
     "1 server_version string; 2 uuid_low uint64; 3 uuid_high uint64; 4 gpu_type int32; "
     "5 product_line string; "},
    {"VirtualDriveAbstract",
     "1 dg_id int32; 2 vd_id int32; 3 name string; 4 block_num uint64; 5 dev_path string; "
     "6 state DriveGroupState; 7 sc_state StripeCacheState; 8 exported bool; 9 flags uint32; "
     "10 uuid uint64; 11 sync_status float; 12 transform_running bool; "
     "13 transforming_vd_id int32; 14 estimate_time uint64; 15 spdk bool; 16 spdk_512e bool; "},
    {"VirtualDriveCreateRequest",
     "1 name string; 2 dg_id int32; 3 size uint64; 4 all_size bool; 5 description string; "
     "6 serial string; 7 stripe_group_ranges AllocRanges; 8 legacy bool; "},
    {"VirtualDriveDeleteReply",
     "1 failed_vds repeated FailedIDStatus; "},
    {"VirtualDriveDeleteRequest",
     "1 dg_id uint32; 2 vd_ids repeated uint32; 3 force bool; "},
    {"VirtualDriveEditRequest",
     "1 dg_id int32; 2 vd_id int32; 3 attr string; 4 value string; 5 cache_dg_id int32; "
     "6 cache_vd_id int32; 7 force bool; 8 iu_shift uint32; "},
    {"VirtualDriveInfo",
     "1 dg_id int32; 2 vd_id int32; 3 name string; 4 nqn string; 5 vender string; "
     "6 model string; 7 serial string; 8 fw_rev string; 9 block_num uint64; "
     "10 dev_path string; 11 state DriveGroupState; 12 sc_state StripeCacheState; "
     "13 description string; 14 exported_targets repeated ExportedTargetInfo; "
     "15 used_ranges repeated AllocRange; 16 flags uint32; 17 uuid uint64; "
     "18 cache_uuid uint64; 19 backend_uuid uint64; 20 sync_status float; "
     "21 transform_running bool; 22 transforming_vd_id int32; 23 estimate_time uint64; "
     "24 spdk bool; 25 spdk_512e bool; "},
    {"VirtualDriveListIDReply",
     "1 vd_ids repeated uint32; "},
    {"VirtualDriveListIDRequest",
     "1 dg_id uint32; "},
    {"VirtualDriveListRequest",
     "1 dg_ids repeated int32; 2 vd_ids repeated int32; 3 all bool; "},
    {"PhysicalDriveListIDReply",
     "1 pd_ids repeated uint32; "},
    {"ControllerDeleteRequest",
     "1 id int32; "},
    {"DriveGroupEnableReply",
     "1 dev_list repeated string; "},
    {"DriveGroupDisableRequest",
     "1 dev_list repeated string; "},
    {"NVMeoFTargetCreateReply",
     "1 id int32; 2 uuid uint64; "},
    {"NVMeoFTargetDeleteRequest",
     "1 ids repeated int32; 2 force bool; "},
    {"NVMeoFTargetDeleteReply",
     "1 failed_ids repeated FailedIDStatus; "},
    {"NVMeoFTargetListReply",
     "1 targets repeated ExportedTargetInfo; "},
    {"NVMeoFTargetDescribeRequest",
     "1 id int32; "},
    {"NVMeoFTargetDescribeReply",
     "1 targets repeated ExportedTargetInfo; "},
    {"NVMeoFTargetExportRequest",
     "1 dg_id int32; 2 vd_id int32; 3 ids repeated int32; 4 all bool; 5 spdk_512e bool; "},
    {"NVMeoFTargetExportReply",
     "1 ids repeated FailedIDStatus; "},
    {"NVMeoFTargetUnexportRequest",
     "1 dg_id int32; 2 vd_id int32; 3 ids repeated int32; 4 all bool; "},
    {"NVMeoFTargetUnexportReply",
     "1 ids repeated FailedIDStatus; "},
};

// Every enumeration of the three message files; order matters where a bit set lists a
// higher value first.
const Row kEnumerations[] = {
    {"CCEvent",
     "CCE_NONE 0, CCE_FOUND_INCONSISTENT 1, CCE_FORCE_RESYNCED 2, CCE_REPAIRED 3"},
    {"CCPolicy",
     "CCP_NONE 0, CCP_STOP_ON_ERROR 1, CCP_AUTO_FIX 2"},
    {"CCScheduleMode",
     "CCS_OFF 0, CCS_CONTINUOUSLY 1, CCS_HOURLY 2, CCS_DAILY 3, CCS_WEEKLY 4, CCS_MONTHLY 5"},
    {"ConfigType",
     "CT_LED 0, CT_SED 1, CT_LUMRA 2"},
    {"ControllerState",
     "CTS_INIT 0, CTS_ONLINE 1, CTS_OFFLINE 2, CTS_MISSING 3, CTS_FAILED 4"},
    {"DriveGroupFlag",
     "DGF_ZERO 0, DGF_INCONSISTENT 1, DGF_INIT 2, DGF_RESYNC 4, DGF_DIRTY 8, DGF_RESCUE 16, "
     "DGF_ZERO_INIT 32, DGF_SKIP_HEAD_STRIPE 65536, DGF_READONLY 32768"},
    {"DriveGroupInitType",
     "DGIT_DEFAULT 0, DGIT_BACKGROUND 1, DGIT_FOREGROUND 2, DGIT_FORCE_CLEAN 3"},
    {"DriveGroupJournalMode",
     "DGJ_ALWAYS_OFF 0, DGJ_DEGRADE_ONLY 1, DGJ_ALWAYS_ON 2, DGJ_UNKNOWN 3"},
    {"DriveGroupMode",
     "DGM_UNKNOWN 0, DGM_RAID0 1, DGM_RAID1 2, DGM_RAID10 3, DGM_RAID5 4, DGM_RAID6 5"},
    {"DriveGroupState",
     "DGS_UNKNOWN 0, DGS_OFFLINE 1, DGS_OPTIMAL 2, DGS_DEGRADED 3, DGS_PARTIALLY_DEGRADED 4, "
     "DGS_RECOVERY 5, DGS_FAILED 6, DGS_INIT 7, DGS_RESYNC 8, DGS_RESCUE 9"},
    {"DriveGroupType",
     "DGT_UNKNOWN 0, DGT_LUMRA 1, DGT_LINUX_MD 2"},
    {"EnableStatus",
     "ES_DISABLED 0, ES_ENABLED 1, ES_UNKNOWN 2"},
    {"EventSeverity",
     "EVS_ALL 0, EVS_INFO 10, EVS_WARN 20, EVS_ERROR 30, EVS_CRITICAL 40, EVS_FATAL 50"},
    {"GdevEventType",
     "GEVT_NONE 0, GEVT_CC_FOUND_INCONSISTENT 1, GEVT_CC_FORCE_RESYNCED 2, GEVT_CC_REPAIRED 3, "
     "GEVT_URE_FAIL 4, GEVT_URE_REPAIRED 5, GEVT_STRIPE_FAIL 6, GEVT_STRIPE_REPAIRED 7, "
     "GEVT_URE_ZEROED 8, GEVT_PD_CMD_ERROR 9, GEVT_PD_CMD_UNEXPECTED 10, GEVT_MAX 11"},
    {"LedPattern",
     "LP_NORMAL 0, LP_FAILURE 1, LP_REBUILD 2, LP_LOCATE 3, LP_HOTSPARE 4, LP_NONE 5, "
     "LP_MISSING 6"},
    {"LedState",
     "LS_OFF 0, LS_ON 1, LS_BLINK 2"},
    {"LedType",
     "LT_PWR 0, LT_ATTN 1, LT_UNKNOWN 2"},
    {"PhysicalDriveFlag",
     "PDF_ZERO 0, PDF_USED 1, PDF_ERROR 2, PDF_DISABLED 4, PDF_DEGRADED 8, PDF_VWC_OFF 16, "
     "PDF_HOTSPARE 32, PDF_LOCATING 64, PDF_DIRTY 128, PDF_DBLFWD 256, "
     "PDF_NO_METADATA 1073741824"},
    {"PhysicalDriveMarker",
     "PDM_UNKNOWN 0, PDM_OFFLINE 1, PDM_ONLINE 2, PDM_BAD 3, PDM_GOOD 4"},
    {"PhysicalDriveSedInitType",
     "PDIT_SED_NONE 0, PDIT_SED_TAKE_OWNERSHIP 1, PDIT_SED_IMPORT_KEY 2"},
    {"PhysicalDriveState",
     "PDS_UNKNOWN 0, PDS_ONLINE 1, PDS_FAILED 3, PDS_OFFLINE 4, PDS_REBUILD 5, PDS_MISSING 6, "
     "PDS_UNCONFIGURED_GOOD 7, PDS_UNCONFIGURED_BAD 8, PDS_FOREIGN 9"},
    {"PhysicalDriveType",
     "PDT_UNKNOWN 0, PDT_NVME_PCI 1, PDT_NVME_FABRIC 2, PDT_SCSI 3, PDT_FAKE 4, "
     "PDT_GENERIC_BLK 5, PDT_NVME_FABRIC_NS 6, PDT_MD_NVME_PCI 7"},
    {"RebuildSpeed",
     "RBS_PLACE_HOLDER 0, RBS_LOW 1, RBS_NORMAL 4, RBS_HIGH 16, RBS_EXTREME 32"},
    {"ResourceType",
     "LUMRA_PD 0, LUMRA_DG 1, LUMRA_VD 2, LUMRA_CX 3, LUMRA_ET 4, LUMRA_RT 5, LUMRA_ND 6, "
     "LUMRA_SD 7, LUMRA_CC 8, SERVICE_STATUS 10"},
    {"SedState",
     "SED_NOTSUP 0, SED_UNLOCKED 1, SED_LOCKED 2, SED_UNKNOWN 3"},
    {"StripeCacheState",
     "SCS_NOCACHE 0, SCS_NA 1, SCS_REQUEUE 2, SCS_STARTING 3, SCS_CLEAN 4, SCS_OFFLINE 5, "
     "SCS_PURGE 6, SCS_ACTIVE 7, SCS_RESCUE 8, SCS_FAILED 9"},
    {"ThrottleReason",
     "GDEV_THROTTLE_NONE 0, GDEV_THROTTLE_APPLICATION_CLOCK_SETTING 1, "
     "GDEV_THROTTLE_DISPLAY_CLOCK_SETTING 2, GDEV_THROTTLE_GPU_IDLE 3, "
     "GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN 4, GDEV_THROTTLE_HW_SLOWDOWN 5, "
     "GDEV_THROTTLE_HW_THERMAL_SLOWDOWN 6, GDEV_THROTTLE_SW_POWER_CAP 7, "
     "GDEV_THROTTLE_SW_THERMAL_SLOWDOWN 8, GDEV_THROTTLE_SYNC_BOOST 9"},
    {"VirtualDriveFlag",
     "VDF_ZERO 0, VDF_DISABLED 1"},
};

// Checks the tables in both directions. First each row is looked up in the descriptor pool and
// compared, which catches changed or removed entries. Then the three message files are walked to
// find declarations that no row mentions. Messages are matched by name through a set, enumerations
// only by their count.
TEST(WireNumbers, MessagesAndEnumerationsMatchTheSchemaTables) {
  // This runs before the first lookup, because everything below depends on the descriptors being
  // found in the generated pool. A result other than 0 ends the test here, which is clearer than a
  // long list of lookups that return null.
  ASSERT_EQ(luapi_register_descriptors(), 0);
  // The pool belongs to the protobuf library and lives for the whole process. The descriptors
  // fetched from it are borrowed pointers and must not be deleted.
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  // Collects the row names already compared. It serves two checks: a name that cannot be inserted
  // again reveals a repeated row, and the walk over the message files below asks it whether a
  // message has a row.
  std::set<std::string> pinned;
  for (const Row& row : kMessages) {
    SCOPED_TRACE(row.name);
    // The pool knows types by their full name, so the prefix that relative_name() strips from
    // field types is put back here. A nested type is found in the same way: "luapi." plus
    // "ExportedTargetConfig.IfaceIP".
    const gp::Descriptor* message = pool->FindMessageTypeByName(std::string("luapi.") + row.name);
    // This has to be an assertion that stops the test, as the next line dereferences the pointer.
    // It also means that a misspelled or removed message ends the run at this row and the later
    // rows are not compared.
    ASSERT_NE(message, nullptr);
    // A mismatch is recorded and the loop goes on, so one run reports each differing message,
    // labelled with its name by the trace above. When a field is changed on purpose, the row in
    // the table has to change together with the schema.
    EXPECT_EQ(actual_fields(message), expected_fields(row.content));
    EXPECT_TRUE(pinned.insert(row.name).second) << "pinned twice";
  }
  // The table covers every message with fields that the message files declare, so that a
  // field added, moved or retyped anywhere fails here.
  for (std::string_view file : {"lumraapi_public.proto", "lumraapi_private.proto", "lumraapi_async.proto"}) {
    // The file is found by the name under which it was registered in the pool, which must match
    // the string in the list exactly. A new message file has to be added to this list and to the
    // one used for enumerations below, or its declarations are not counted.
    const gp::FileDescriptor* descriptor = pool->FindFileByName(std::string(file));
    // message_type_count() covers top-level messages only. Nested ones such as
    // ExportedTargetConfig.IfaceIP, and the entry types generated for map fields, are not visited
    // here; the nested messages in the table are compared because they have rows of their own.
    for (int i = 0; i < descriptor->message_type_count(); ++i) {
      const gp::Descriptor* message = descriptor->message_type(i);
      // A message without fields has nothing to compare, so it needs no row. As soon as such a
      // message gets its first field, it passes this line and the check below demands a row for
      // it.
      if (message->field_count() == 0) continue;
      // name() is the short name without package or outer type. For the top-level messages visited
      // here it is the same text as the row name held in the set, so no prefix has to be removed.
      EXPECT_TRUE(pinned.count(message->name())) << message->name() << " of " << file << " is not pinned";
    }
  }

  // Counts rows and not distinct names. The comparison with the declared total at the end
  // therefore shows full coverage only as long as each row names a different enumeration.
  int enumerations = 0;
  for (const Row& row : kEnumerations) {
    SCOPED_TRACE(row.name);
    const gp::EnumDescriptor* enumeration = pool->FindEnumTypeByName(std::string("luapi.") + row.name);
    // Stops the test before a null pointer reaches actual_values(). A row whose enumeration no
    // longer exists ends the run here and the totals at the bottom are not compared.
    ASSERT_NE(enumeration, nullptr);
    // The vectors are compared element by element, so position counts as well as name and number.
    // In DriveGroupFlag the value 65536 has to come before 32768, because that is how the schema
    // declares them.
    EXPECT_EQ(actual_values(enumeration), expected_values(row.content));
    ++enumerations;
  }
  // The table covers every enumeration the message files declare.
  int declared = 0;
  // Adds up the enumerations of the three files. enum_type_count() counts those declared at file
  // level, so an enumeration nested inside a message would not enter this sum, and a row for one
  // would upset the equality below.
  for (std::string_view file : {"lumraapi_public.proto", "lumraapi_private.proto", "lumraapi_async.proto"}) {
    declared += pool->FindFileByName(std::string(file))->enum_type_count();
  }
  // Adding an enumeration to a message file without adding a row makes the declared side larger
  // and fails here. The message shows just the two totals, so the one that lacks a row has to be
  // found by comparing the table with the schema.
  EXPECT_EQ(enumerations, declared);
}

// Encodings worked out by hand from the wire format, for the tags that take two bytes, the
// moved and reversed fields, packed lists and messages that must encode to nothing.
TEST(WireNumbers, EncodeAsWorkedOutByHand) {
  // One hand-computed encoding: a label for the failure trace, a function that builds the message,
  // and the exact bytes it must produce. The loop at the end of the test uses each case for
  // encoding and for decoding.
  struct Case {
    const char* what;
    // A builder function and not a finished message, because the list below is copied from an
    // initializer list and a unique_ptr cannot be copied. Each lambda returns a pointer to its
    // concrete message type, which converts to the base pointer; the caller owns the result.
    std::function<std::unique_ptr<gp::Message>()> make;
    // Held as a string with an explicit length, since encodings may contain zero bytes. Building
    // it from the literal alone would stop at the first one, for example after two bytes in the
    // case of the resource kinds.
    std::string bytes;
  };
  // A tag is the field number times 8 plus the wire type: 0 for varints, 2 for strings, messages
  // and packed lists. It is itself a varint, so fields 1 to 15 fit into one byte and fields 16 to
  // 2047 take two. The number after each literal is its byte count and has to be kept in step with
  // it.
  const std::vector<Case> cases = {
      {"drive-group record id at field 29",
       [] {
         auto m = std::make_unique<luapi::DriveGroupConfig>();
         // Field 29 as a varint gives the tag 29 * 8 + 0 = 232. Its low seven bits are 0x68, sent
         // with the continuation bit as 0xE8, and the remaining 232 >> 7 = 1 follows as 0x01. The
         // last 0x01 is the value.
         m->set_uuid(1);
         return m;
       },
       std::string("\xE8\x01\x01", 3)},
      {"virtual-drive record id at field 19",
       [] {
         auto m = std::make_unique<luapi::VirtualDriveConfig>();
         // Tag 19 * 8 + 0 = 152: the low seven bits are 0x18, sent as 0x98 with the continuation
         // bit, and the rest is 0x01. The value 1 follows as the third byte.
         m->set_uuid(1);
         return m;
       },
       std::string("\x98\x01\x01", 3)},
      {"drive summary serial at field 2045",
       [] {
         auto m = std::make_unique<luapi::PhysicalDriveAbstract>();
         // Tag 2045 * 8 + 2 = 16362, which splits into 0x6A, sent as 0xEA, and 0x7F. Then come the
         // length 1 and the letter. The literal is split in two before the letter because a hex
         // escape takes in as many hex digits as follow, so "\x01A" would be read as a single
         // character.
         m->set_serial("A");
         return m;
       },
       std::string("\xEA\x7F\x01" "A", 4)},
      {"no-metadata flag in a drive record",
       [] {
         auto m = std::make_unique<luapi::PhysicalDriveConfig>();
         // The flag is 1073741824, which is 2 to the power of 30. Four groups of seven zero bits
         // use up 28 bits and go out as four 0x80 bytes, and the fifth group holds the remaining
         // 4. With the tag 0x20 for field 4 that makes six bytes.
         m->set_flags(luapi::PDF_NO_METADATA);
         return m;
       },
       std::string("\x20\x80\x80\x80\x80\x04", 6)},
      {"configuration format",
       [] {
         auto m = std::make_unique<luapi::LumraConfig>();
         // Field 8 still fits into a one-byte tag: 8 * 8 + 0 = 64, or 0x40, followed by the value
         // 4.
         m->set_config_ver(4);
         return m;
       },
       std::string("\x40\x04", 2)},
      {"virtual-drive id before drive-group id",
       [] {
         auto m = std::make_unique<luapi::VirtualDriveDescribeRequest>();
         // The two ids get different values on purpose. Both are int32, so with equal values a
         // swap of their field numbers would produce the same bytes and pass. Here 08 01 is field
         // 1 with the value 1, and 10 02 is field 2 with the value 2.
         m->set_vd_id(1);
         m->set_dg_id(2);
         return m;
       },
       std::string("\x08\x01\x10\x02", 4)},
      {"group create reply without field 1",
       [] {
         auto m = std::make_unique<luapi::DriveGroupCreateReply>();
         // The first tag is 0x10, field 2, and the second 0x18, field 3. Renumbering the fields to
         // start at 1 would give 0x08 and 0x10 instead, and a reader using the existing numbers
         // would take the drive-group uuid for its id.
         m->set_dg_id(5);
         m->set_dg_uuid(7);
         return m;
       },
       std::string("\x10\x05\x18\x07", 4)},
      {"resource kinds as one packed run",
       [] {
         auto m = std::make_unique<luapi::ResourceChangeInfo>();
         // This value is 0, and it must still appear in the output. A single field holding zero
         // can be left out, but an element of a repeated field cannot, or the list would shrink.
         // The run is therefore 00 01 08 0A with length 4, behind the tag 0x0A for field 1.
         m->add_types(luapi::LUMRA_PD);
         m->add_types(luapi::LUMRA_DG);
         m->add_types(luapi::LUMRA_CC);
         m->add_types(luapi::SERVICE_STATUS);
         return m;
       },
       std::string("\x0A\x04\x00\x01\x08\x0A", 6)},
      {"excluded groups packed under field 4",
       [] {
         auto m = std::make_unique<luapi::CCConfig>();
         // Tag 4 * 8 + 2 = 34, or 0x22, then the length 2 and the values 1 and 3. Unpacked, each
         // value would carry its own tag with wire type 0, giving 20 01 20 03, also four bytes but
         // different ones.
         m->add_excluded_dgs(1);
         m->add_excluded_dgs(3);
         return m;
       },
       std::string("\x22\x02\x01\x03", 4)},
      {"hot-spare map entry: key field 1, value field 2",
       [] {
         auto m = std::make_unique<luapi::LumraConfig>();
         (*m->mutable_hotspares())[-1];
         // Indexing the map with -1 has created an entry with a default HotsparePDs. A negative
         // int32 is widened to 64 bits, so the key takes ten bytes after its tag 0x08. The empty
         // value is still written as 12 00. That makes 1 + 10 + 2 = 13, the length 0x0D behind the
         // tag 0x2A. One entry is enough and also keeps the bytes fixed, as the output order of
         // several map entries is not guaranteed.
         return m;
       },
       std::string("\x2A\x0D\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x12\x00", 15)},
      {"remote-target reply of zeros", [] { return std::make_unique<luapi::RemoteTargetConnectReply>(); },
       std::string()},
      {"GPU status of defaults", [] { return std::make_unique<luapi::GdevStatus>(); }, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds its own message, so nothing set for one case can reach another. The cases
    // that set no field at all expect zero bytes, because unset fields are not written.
    const std::unique_ptr<gp::Message> message = c.make();
    // This is the comparison that ties field numbers and wire types to the worked bytes. The
    // serializer writes the fields of these messages in number order, whatever order the builder
    // set them in, so the expected bytes are listed by field number.
    EXPECT_EQ(message->SerializeAsString(), c.bytes);
    // New() creates an empty message of the same concrete type, although only the base class is
    // known here. The caller owns the object it returns, so it goes straight into a unique_ptr.
    std::unique_ptr<gp::Message> parsed(message->New());
    // Parses the hand-written bytes and not the output from above, so decoding is tested even if
    // encoding has already failed. If parsing fails, the test stops, since re-encoding a partly
    // filled message would tell nothing.
    ASSERT_TRUE(parsed->ParseFromString(c.bytes));
    // Encoding again shows that parsing lost nothing. It does not prove that the bytes landed in
    // the intended fields, since protobuf can carry unknown fields along and write them back
    // unchanged; that proof comes from the first comparison, which starts from named setters.
    EXPECT_EQ(parsed->SerializeAsString(), c.bytes);
  }
}

}  // namespace
