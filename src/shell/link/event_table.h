// Which handler takes each type of event from the core. The controller fills
// the table once; events of a type nobody handles are dropped, so the core
// can send types this shell does not know.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <functional>

class TovaliEventTable {
 public:
  using Handler = std::function<void(const QJsonObject& event)>;

  // The handler for this type; a later one for the same type replaces it.
  void on(const QString& type, Handler handler);
  // Runs the handler for the event's "type". False, and nothing run, when
  // there is none.
  bool dispatch(const QJsonObject& event) const;
  bool handles(const QString& type) const { return handlers_.contains(type); }

 private:
  QHash<QString, Handler> handlers_;
};
