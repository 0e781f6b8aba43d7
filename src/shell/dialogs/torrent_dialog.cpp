#include "shell/dialogs/torrent_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/ui/formats.h"

TovaliTorrentDialog::TovaliTorrentDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("torrentDialog");
  setWindowTitle("Open torrent or magnet link");
  auto* column = new QVBoxLayout(this);
  column->addWidget(new QLabel("<b>Open torrent or magnet link</b>", this));
  auto* informative = new QLabel(
      "Paste a magnet link, or choose a .torrent file. Its files appear in the browser and download as needed.", this);
  informative->setWordWrap(true);
  column->addWidget(informative);
  linkField = new QLineEdit(this);
  linkField->setPlaceholderText("magnet:?xt=…");
  linkField->setFixedSize(448, 28);
  column->addWidget(linkField);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* open = buttons->addButton("Open Magnet", QDialogButtonBox::AcceptRole);
  QPushButton* choose = buttons->addButton("Choose .torrent…", QDialogButtonBox::ActionRole);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  open->setDefault(true);
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(choose, &QPushButton::clicked, this, [this] {
    reject();
    emit chooseFile();
  });
  linkField->setFocus();
}

QString TovaliTorrentDialog::link() const { return tovali::shell::trimmedLink(linkField->text()); }
