// The configuration handlers: the enclosure LED configuration and the SED key map, each set,
// described and removed as a whole. SED keys are stored protected and never leave the store
// through these calls, neither in a reply nor in a log line.
#include <string>

#include "config_store.h"
#include "handler_frame.h"
#include "lumraserver/led/led_manager.h"
#include "lumraserver/platform/echoed_input.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

namespace {

grpc::Status unknown_type(luapi::ConfigType type) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "Unknown config type: " + std::to_string(static_cast<int>(type)));
}

grpc::Status unsaved(const char* what) {
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        std::string(what) + " config not changed: failed to save the configuration");
}

// What a save that does not reach the file puts back.
struct KeptLed {
    explicit KeptLed(const luapi::LumraConfig& conf)
        : had(conf.has_led_conf()), led(conf.led_conf()) {}
    void restore(luapi::LumraConfig& conf) const {
        if (had)
            *conf.mutable_led_conf() = led;
        else
            conf.clear_led_conf();
    }
    bool had;
    luapi::LedConfig led;
};
struct KeptSed {
    explicit KeptSed(const luapi::LumraConfig& conf)
        : had(conf.has_sed_conf()), sed(conf.sed_conf()) {}
    void restore(luapi::LumraConfig& conf) const {
        if (had)
            *conf.mutable_sed_conf() = sed;
        else
            conf.clear_sed_conf();
    }
    bool had;
    luapi::SedConfig sed;
};

}  // namespace

grpc::Status LumraService::ConfigEdit(const luapi::ConfigEditRequest* request,
                                      luapi::ConfigEditReply*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    switch (request->type()) {
        case luapi::CT_LED: {
            // Kept, then applied: an edited configuration stays in force across starts unless
            // it asks to be read from the vendor descriptions (auto_import).
            const KeptLed before(config_store->message());
            config_store->set_led_config(request->led_conf());
            if (!save_config()) {
                before.restore(config_store->message());
                return unsaved("LED");
            }
            if (led_manager) led_manager->set_config(request->led_conf());
            notify_all_kinds();
            return grpc::Status::OK;
        }
        case luapi::CT_SED: {
            // All keys or none: a key that cannot be protected, or a save that does not reach
            // the file, leaves the map as it was.
            const KeptSed before(config_store->message());
            for (const auto& [guid, key] : request->sed_conf().key_map()) {
                for (const auto& [range, text] : key.range_key()) {
                    if (config_store->set_sed_key(guid, range, text) == 0) continue;
                    before.restore(config_store->message());
                    return grpc::Status(grpc::StatusCode::INTERNAL,
                                        "Failed to store the SED key of " + echoed_input(guid));
                }
            }
            if (!save_config()) {
                before.restore(config_store->message());
                return unsaved("SED");
            }
            notify_all_kinds();
            return grpc::Status::OK;
        }
        default:
            return unknown_type(request->type());
    }
}

grpc::Status LumraService::ConfigDescribe(const luapi::ConfigDescribeRequest* request,
                                          luapi::ConfigDescribeReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    const luapi::LumraConfig& stored = config_store->message();
    switch (request->type()) {
        case luapi::CT_LED:
            // Only what the LED manager applied is described (from the stored copy): a copy
            // the start could not apply again is not in force.
            if (!led_manager || !led_manager->config_applied())
                return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
            *reply->mutable_led_conf() = stored.led_conf();
            return grpc::Status::OK;
        case luapi::CT_SED:
            for (const auto& entry : stored.sed_conf().key_map())
                reply->mutable_sed_reply()->add_guids(entry.first);
            return grpc::Status::OK;
        default:
            return unknown_type(request->type());
    }
}

grpc::Status LumraService::ConfigDelete(const luapi::ConfigDeleteRequest* request,
                                        luapi::ConfigDeleteReply*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    switch (request->type()) {
        case luapi::CT_LED: {
            // The bays keep what they show; the next start reads the vendor descriptions.
            const KeptLed before(config_store->message());
            config_store->message().clear_led_conf();
            if (!save_config()) {
                before.restore(config_store->message());
                return unsaved("LED");
            }
            if (led_manager) led_manager->clear_config();
            notify_all_kinds();
            return grpc::Status::OK;
        }
        case luapi::CT_SED: {
            const KeptSed before(config_store->message());
            const luapi::SedDeleteRequest& which = request->sed_req();
            if (which.flags() == 1) {
                config_store->message().mutable_sed_conf()->mutable_key_map()->clear();
            } else {
                if (!config_store->has_sed_key(which.guid(), 0))
                    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                                        echoed_input(which.guid()) + " not found in SED key map");
                config_store->delete_sed_key(which.guid(), 0);
            }
            if (!save_config()) {
                before.restore(config_store->message());
                return unsaved("SED");
            }
            notify_all_kinds();
            return grpc::Status::OK;
        }
        default:
            return unknown_type(request->type());
    }
}

}  // namespace lumra
