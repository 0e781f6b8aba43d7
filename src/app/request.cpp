#include "app/request.h"

#include "base/json.h"
#include "base/paths.h"

namespace tovali::app {

Result<Request> DecodeRequest(std::string_view text) {
  auto parsed = json::Parse(text);
  // The parser's description quotes the text it stopped at.
  if (!parsed) return Fail("not valid JSON");
  const json::Json& object = *parsed;
  if (!object.is_object()) {
    return Fail("json: cannot read a command: expected object, got " +
                std::string(object.type_name()));
  }
  Request r;
  for (auto status : {json::Read(object, "query", r.query),
                      json::Read(object, "action", r.action),
                      json::Read(object, "path", r.path),
                      json::Read(object, "destination", r.destination),
                      json::Read(object, "enabled", r.enabled),
                      json::Read(object, "paths", r.paths),
                      json::Read(object, "buffered", r.buffered),
                      json::Read(object, "playing", r.playing),
                      json::Read(object, "session", r.session),
                      json::Read(object, "position", r.position),
                      json::Read(object, "duration", r.duration),
                      json::Read(object, "direction", r.direction),
                      json::Read(object, "loaded", r.loaded)}) {
    if (!status) return Fail(status.error());
  }
  if (auto it = object.find("config"); it != object.end() && !it->is_null()) {
    auto config = remote::ConfigFromJson(*it);
    if (!config) return Fail(config.error());
    r.config = *config;
  }
  std::vector<const std::string*> names = {&r.path, &r.destination, &r.config.source,
                                           &r.config.host, &r.config.user, &r.config.path};
  for (const auto& path : r.paths) names.push_back(&path);
  for (const std::string* name : names) {
    if (auto refused = paths::RefuseNul(*name); !refused) {
      return Fail(Error::WithPayload(refused.error().Text(), NulInCommand{}));
    }
  }
  return r;
}

}  // namespace tovali::app
