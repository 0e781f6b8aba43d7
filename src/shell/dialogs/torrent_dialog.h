// The Open torrent dialog: a magnet link pasted, or a .torrent file chosen.
// It only turns the choice into the path of a "torrent" command; the core
// checks it.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

class TovaliTorrentDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TovaliTorrentDialog(QWidget* parent);

  // The pasted link without surrounding white space; empty when nothing useful was typed.
  QString link() const;

  QLineEdit* linkField = nullptr;

 signals:
  // "Choose .torrent…" was pressed; the dialog has closed itself.
  void chooseFile();
};
