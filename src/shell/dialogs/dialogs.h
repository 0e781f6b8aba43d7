// The window's dialogs, each window-modal like a sheet so the loop never
// blocks: the source dialogs (Connect, Open video URL, torrent, local file),
// the download and move panels for a listing entry, the SSH trust question
// and error alerts. A dialog the user accepts ends in one command to the
// core; the core checks what was entered.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QWidget;
class TovaliCoreLink;

class TovaliDialogs : public QObject {
  Q_OBJECT

 public:
  TovaliDialogs(QWidget* window, TovaliCoreLink* link, QObject* parent);

  // The Connect dialog, filled with this source and offering these kinds.
  void connectTo(const QJsonObject& profile, const QJsonArray& kinds);
  // The Open video URL dialog, filled with this source, with a message
  // above the fields (a refused login, say).
  void openUrl(const QJsonObject& config = {}, const QString& message = {});
  void openTorrent();
  void openLocal();
  // Where to save this listing entry; folders are not downloaded.
  void download(const QJsonObject& entry);
  // A new name or path for this listing entry.
  void move(const QJsonObject& entry);
  // A "trust" event: the SSH server's key, to accept once and remember.
  void trust(const QJsonObject& event);
  void alert(const QString& text);

 signals:
  // The user chose this source in a dialog; it is the one to fill the next
  // dialog with.
  void profileChosen(const QJsonObject& config);

 private:
  QWidget* window_;
  TovaliCoreLink* link_;
};
