// describe config: the LED configuration as YAML, or the drives that have SED keys stored.
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include "lumraapi_led_pattern_names.h"
#include "internal/luoutput/streams.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/args.h"
#include "pkg/common/attributes.h"

namespace lumractl::subcmd {
namespace {

// Any value other than on and blink, including one this client does not know, is shown as "off".
std::string led_state_word(::luapi::LedState s) {
    if (s == ::luapi::LS_ON) return "on";
    if (s == ::luapi::LS_BLINK) return "blink";
    return "off";
}

// A key missing from the map reads as zero and prints as "0x0"; a stored 255 prints as "0xff".
std::string map_hex(const google::protobuf::Map<std::int32_t, std::uint32_t>& m, int key) {
    auto it = m.find(key);
    std::uint32_t v = it == m.end() ? 0 : it->second;
    return fmt::format("{:#x}", v);
}

// The client's form of the LED configuration; the keys and their order are those of the
// configuration file. JSON with the record's field names, YAML with the file's keys.
struct LedView {
    luoutput::Json json;
    YAML::Node yaml;
};

// Fills the JSON and YAML forms side by side from one record. A new setting has to be added to
// both, at the same place in the order.
LedView led_view(const ::luapi::LedConfig& c) {
    std::vector<std::string> bdfs;
    for (int i = 0; i < c.led_bdf_size(); ++i) {
        // The domain list may be shorter than the address list; an address without a domain gets
        // domain 0.
        std::uint32_t domain = i < c.led_domain_size() ? c.led_domain(i) : 0;
        // The domain goes above the low 24 bits: domain 1 with address 0x300 gives 0x01000300. The
        // width of 10 counts the "0x" prefix, so eight digits are printed.
        bdfs.push_back(fmt::format("{:#010x}", (domain << 24) + c.led_bdf(i)));
    }
    // Indexed by side (0 pwr, 1 attn), then by state (0 off, 1 on, 2 blink). The strings stay
    // empty when use_conf_addr is off, which keeps "not configured" apart from a configured "0x0".
    std::string state[2][3];
    if (c.use_conf_addr()) {
        for (int k = 0; k < 3; ++k) {
            state[0][k] = map_hex(c.pwr_state(), k);
            state[1][k] = map_hex(c.attn_state(), k);
        }
    }
    // Indexed by pattern, then by side. As with the states, the entries stay empty unless
    // use_conf_pattern is on; when it is on, a pattern missing from the record is shown from a
    // default pair.
    std::string pattern[4][2];
    if (c.use_conf_pattern()) {
        for (int k = 0; k < 4; ++k) {
            auto it = c.pattern().find(k);
            ::luapi::LedPairState p =
                it == c.pattern().end() ? ::luapi::LedPairState() : it->second;
            pattern[k][0] = led_state_word(p.pwr());
            pattern[k][1] = led_state_word(p.attn());
        }
    }
    // The iteration order of a protobuf map is unspecified. Copying it into a std::map sorts it by
    // key, so the same configuration prints the same way each time.
    std::map<std::int32_t, ::luapi::LedPatternSteps> specials(c.special_pattern().begin(),
                                                              c.special_pattern().end());

    LedView v;
    luoutput::Json& j = v.json;
    // A reference to the member, so what is added through y ends up in the returned view.
    YAML::Node& y = v.yaml;
    j["AutoImport"] = c.auto_import();
    y["auto_import"] = c.auto_import();
    j["Vendor"] = c.vendor();
    y["vendor"] = c.vendor();
    j["Product"] = c.product();
    y["product"] = c.product();
    j["EnabledCmd"] = c.enabled_cmd();
    y["enabled_cmd"] = c.enabled_cmd();
    j["InitAllLed"] = c.init_all_led();
    y["init_all_led"] = c.init_all_led();
    j["SlotIdOffset"] = c.slot_id_offset();
    y["slot_id_offset"] = c.slot_id_offset();
    j["UseConfAddr"] = c.use_conf_addr();
    y["use_conf_addr"] = c.use_conf_addr();
    j["UseConfPattern"] = c.use_conf_pattern();
    y["use_conf_pattern"] = c.use_conf_pattern();
    j["LedBdf"] = bdfs.empty() ? luoutput::Json::array() : luoutput::Json(bdfs);
    // Created as a sequence up front, so that a configuration without addresses still shows the
    // key with an empty list.
    y["led_bdf"] = YAML::Node(YAML::NodeType::Sequence);
    for (const auto& b : bdfs) y["led_bdf"].push_back(b);
    // The position in these arrays is the first index of state and the second of pattern, so their
    // order must not change on its own.
    const char* sides[2] = {"pwr", "attn"};
    const char* side_fields[2] = {"Pwr", "Attn"};
    luoutput::Json reg = luoutput::Json::object();
    for (int s = 0; s < 2; ++s) {
        reg[side_fields[s]] = {{"Addr", ""}, {"Mask", ""}};
        y["led_reg"][sides[s]]["addr"] = "";
        y["led_reg"][sides[s]]["mask"] = "";
    }
    j["Reg"] = reg;
    luoutput::Json st = luoutput::Json::object();
    // The order matches the map keys 0, 1 and 2 that were looked up for state above; reordering
    // the words would label the values wrongly.
    const char* words[3] = {"off", "on", "blink"};
    const char* word_fields[3] = {"Off", "On", "Blink"};
    for (int s = 0; s < 2; ++s) {
        luoutput::Json side = luoutput::Json::object();
        for (int k = 0; k < 3; ++k) {
            side[word_fields[k]] = state[s][k];
            y["led_state"][sides[s]][words[k]] = state[s][k];
        }
        st[side_fields[s]] = side;
    }
    j["State"] = st;
    luoutput::Json pat = luoutput::Json::object();
    // The position is the key of the pattern in the record: 0 normal, 1 failure, 2 rebuild, 3
    // locate. Both arrays must keep that order.
    const char* names[4] = {"normal", "failure", "rebuild", "locate"};
    const char* name_fields[4] = {"Normal", "Failure", "Rebuild", "Locate"};
    for (int k = 0; k < 4; ++k) {
        // Nested pairs that begin with a string build a JSON object, not an array of arrays.
        pat[name_fields[k]] = {{"Pwr", pattern[k][0]}, {"Attn", pattern[k][1]}};
        y["led_pattern"][names[k]]["pwr"] = pattern[k][0];
        y["led_pattern"][names[k]]["attn"] = pattern[k][1];
    }
    j["Pattern"] = pat;
    luoutput::Json sp = luoutput::Json::object();
    // Created as a map so that YAML shows an empty map when there are no special patterns; the
    // JSON form has null in that case.
    y["special_pattern"] = YAML::Node(YAML::NodeType::Map);
    for (const auto& [key, steps] : specials) {
        luoutput::Json list = luoutput::Json::array();
        YAML::Node ylist(YAML::NodeType::Sequence);
        // Steps are written in the order of the record, which is why they go into lists and not
        // into maps.
        for (const auto& step : steps.pattern_steps()) {
            std::string type = step.type() == ::luapi::LT_PWR    ? "pwr"
                               : step.type() == ::luapi::LT_ATTN ? "attn"
                                                                 : "unknown";
            std::string stat = led_state_word(step.stat());
            list.push_back({{"LedType", type}, {"Stat", stat}, {"Ms", step.ms()}});
            // A new node for each step: a YAML::Node is a handle to shared data, so reusing one
            // would make the list entries refer to the same step.
            YAML::Node ys;
            ys["led_type"] = type;
            ys["stat"] = stat;
            ys["ms"] = step.ms();
            ylist.push_back(ys);
        }
        // Keyed by name and not by number, so if two keys had the same name, the later one would
        // replace the earlier.
        sp[lumra::led_pattern_name(key)] = list;
        y["special_pattern"][lumra::led_pattern_name(key)] = ylist;
    }
    j["SpecialPattern"] = specials.empty() ? luoutput::Json(nullptr) : sp;
    return v;
}

// Turns the first argument into the configuration type. Further arguments are not looked at, so
// "led extra" is accepted here, unlike in delete config.
Error check(cli::Command& cmd, const cli::Args& args, ::luapi::ConfigType* type) {
    std::string count = common::MinArgs(args, 1);
    // MinArgs answers with an error text, empty when there are enough arguments. The text is
    // passed as a value for "{}", so braces in it would not be read as a format.
    if (!count.empty()) return report(cmd, luoutput::SyntaxError("{}", count));
    if (args[0] == "led") {
        *type = ::luapi::CT_LED;
    } else if (args[0] == "sed") {
        *type = ::luapi::CT_SED;
    } else {
        return report(cmd, luoutput::NonExistError("Unknown config: {}", args[0]));
    }
    return {};
}

// Asks the service for one configuration type and prints the matching part of the reply. Both
// branches hand over a JSON value together with a function that writes the text form.
Error run(cli::Command& cmd, ::luapi::ConfigType type) {
    ::luapi::ConfigDescribeRequest request;
    request.set_type(type);
    ::luapi::ConfigDescribeReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().ConfigDescribe(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    if (type == ::luapi::CT_LED) {
        LedView v = led_view(reply.led_conf());
        YAML::Emitter emitter;
        emitter << v.yaml;
        // If the emitter reports an error, the text stays empty and the function below prints
        // nothing; the JSON form does not depend on it.
        std::string yaml = emitter.good() ? std::string(emitter.c_str()) : std::string();
        // The text is captured by value, so the function does not need the emitter or the view to
        // stay alive. It writes to luoutput::err(), while the SED listing further down writes to
        // luoutput::out().
        luoutput::OutputCommandResult(cmd, {}, luoutput::ResultView{v.json, [yaml](cli::Command&) {
                                                                        if (!yaml.empty())
                                                                            luoutput::err()
                                                                                << yaml << "\n";
                                                                    }});
        return {};
    }
    ::luapi::SedDescribeReply sed = reply.sed_reply();
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps the field names as the proto definition spells them; by default protobuf would turn
    // them into lowerCamelCase.
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(sed, &text, options);
    // With exceptions turned off, a text that cannot be parsed gives a discarded value. It is
    // replaced by an empty object, so a failed conversion, whose status is ignored above, still
    // yields valid JSON.
    luoutput::Json json = luoutput::Json::parse(text, nullptr, false);
    if (json.is_discarded()) json = luoutput::Json::object();
    // Copied out of the message because the print function keeps its own list of ids.
    std::vector<std::string> guids(sed.guids().begin(), sed.guids().end());
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{json, [guids](cli::Command&) {
                                          // The total is printed even when it is 0; the heading
                                          // and the list follow only when there are keys.
                                          luoutput::out() << fmt::format("Totally {} SED keys.\n",
                                                                         guids.size());
                                          if (guids.empty()) return;
                                          luoutput::out() << "Device GUIDs:\n";
                                          for (const auto& g : guids)
                                              luoutput::out() << "    " << g << "\n";
                                      }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeConfigCommand() {
    auto cmd = std::make_unique<cli::Command>("config <config_name>");
    cmd->aliases = {"conf"};
    cmd->short_help = "Describe config information";
    cmd->long_help = "Describe config information";
    cmd->example =
        "  # Describe LED config\n    lumractl describe config led\n"
        "  # Describe SED key\n    lumractl describe config sed\n";
    // CT_LED is just the starting value of the shared type; check overwrites it on success before
    // run uses it.
    bind_request(*cmd, check, run, ::luapi::ConfigType(::luapi::CT_LED));
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        cli::CompletionAnswer answer;
        // Set for every position, so the shell does not offer file names. Candidates exist for the
        // first word alone: "s" completes to sed, and a second word gets none.
        answer.directive = cli::kDirectiveNoFileComp;
        if (args.empty()) answer.candidates = common::GetAllMatchedPrefix({"led", "sed"}, word);
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd
