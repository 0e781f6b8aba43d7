#include "shell/link/event_table.h"

void TovaliEventTable::on(const QString& type, Handler handler) { handlers_.insert(type, std::move(handler)); }

bool TovaliEventTable::dispatch(const QJsonObject& event) const {
  auto found = handlers_.constFind(event.value("type").toString());
  if (found == handlers_.constEnd()) return false;
  found.value()(event);
  return true;
}
