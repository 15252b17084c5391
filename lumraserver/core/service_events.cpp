// The event handlers: the stored events of a time window at or above a severity, the purge of
// old events, and the event catalogue the database was opened with.
#include <mutex>
#include <vector>

#include "event_catalogue.h"
#include "event_db.h"
#include "handler_frame.h"
#include "lumraserver/platform/logger.h"
#include "service.h"

namespace lumra {

namespace {

constexpr const char* kListFailed = "Failed to retrieve events from Event DB";
constexpr const char* kPurgeFailed = "Failed to purge events from Event DB";

grpc::Status database_failure(const char* text) {
    log()->error("{}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

void fill_catalogue(const std::map<std::string, EventJsonEntity>& entities,
                    luapi::EventJsonReply* reply) {
    auto& map = *reply->mutable_eventjson_map();
    for (const auto& [name, entity] : entities) {
        luapi::EventJsonEntity& out = map[name];
        out.set_code(entity.code);
        out.set_severity(entity.severity);
        out.mutable_messages()->insert(entity.messages.begin(), entity.messages.end());
    }
}

}  // namespace

grpc::Status LumraService::EventList(const luapi::EventListRequest* request,
                                     luapi::EventListReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!event_db) return database_failure(kListFailed);
    std::vector<EventRecord> rows;
    if (event_db->list_events(request->starttime(), request->endtime(), request->severity(),
                              rows) != 0)
        return database_failure(kListFailed);
    for (const EventRecord& row : rows) {
        luapi::EventInfo* info = reply->add_event_list();
        info->set_id(row.id);
        info->set_epoch(row.epoch);
        info->set_severity(static_cast<luapi::EventSeverity>(row.severity));
        info->set_message_version(row.message_version);
        info->set_event_type(static_cast<uint64_t>(row.event_type));
        info->mutable_event_keys()->insert(row.keys.begin(), row.keys.end());
    }
    return grpc::Status::OK;
}

grpc::Status LumraService::EventDelete(const luapi::EventDeleteRequest* request, luapi::Void*) {
    std::lock_guard<std::mutex> lock(service_mutex);
    if (grpc::Status gate = activation_status(); !gate.ok()) return gate;
    if (!event_db || event_db->purge_events(request->epoch(), request->entries()) < 0)
        return database_failure(kPurgeFailed);
    return grpc::Status::OK;
}

// No gate: the catalogue is answered also before the service is activated.
grpc::Status LumraService::EventJson(const luapi::EventJsonRequest*, luapi::EventJsonReply* reply) {
    std::lock_guard<std::mutex> lock(service_mutex);
    // Before the start opened the database (or after it failed) the database opens it now; a
    // catalogue that cannot be read at all is an error, not an empty catalogue.
    std::shared_ptr<LumraEventDB> db = event_db ? event_db : LumraEventDB::instance();
    if (db) {
        fill_catalogue(db->entities(), reply);
        return grpc::Status::OK;
    }
    EventCatalogue catalogue;
    std::string error;
    if (load_event_catalogue(catalogue, error) != 0) {
        log()->error("Failed to load event catalogue: {}", error);
        return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to load event catalogue");
    }
    fill_catalogue(catalogue.entities, reply);
    return grpc::Status::OK;
}

}  // namespace lumra
