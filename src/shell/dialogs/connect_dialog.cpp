#include "shell/dialogs/connect_dialog.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/ui/formats.h"
#include "shell/ui/style.h"

using tovali::shell::label;
using tovali::shell::place;

namespace {

constexpr int kAccessoryWidth = 440;
constexpr int kAccessoryHeight = 278;
enum Row { ProtocolRow, HostRow, PortRow, UserRow, PasswordRow, FolderRow };
// The pop-up's rows, in order.
const char* const kProtocols[] = {"sftp", "ftp", "filebrowser", "smb"};
constexpr int kProtocolCount = 4;
constexpr int kFileBrowserIndex = 2;
constexpr int kSmbIndex = 3;

// The pop-up's row of a saved configuration's protocol; -1 when it has none.
int protocolIndex(const QString& protocol) {
  for (int i = 0; i < kProtocolCount; ++i) {
    if (protocol == kProtocols[i]) return i;
  }
  return -1;
}

QString numberOrText(const QJsonValue& value) {
  if (value.isDouble()) return QString::number(static_cast<qint64>(value.toDouble()));
  return value.toString();
}

}  // namespace

TovaliConnectDialog::TovaliConnectDialog(const QJsonObject& profile, const QJsonArray& kinds, QWidget* parent)
    : QDialog(parent) {
  for (int i = 0; i < kProtocolCount; ++i) {
    int port = tovali::shell::sourceKind(kinds, kProtocols[i]).value("port").toInt();
    if (port > 0) defaultPorts_[i] = QString::number(port);
  }
  setObjectName("connectDialog");
  setWindowTitle("Connect to a server");
  QString kind = profile.value("protocol").toString();
  const int kindIndex = protocolIndex(kind);
  QJsonObject prefill = kindIndex >= 0 ? profile : QJsonObject();

  auto* message = new QLabel("<b>Connect to a server</b>", this);
  auto* informative = new QLabel("Browse and stream from FTP, SFTP, SMB, or File Browser.", this);
  accessory = new QWidget(this);
  accessory->setFixedSize(kAccessoryWidth, kAccessoryHeight);

  const char* titles[] = {"Protocol", "Host", "Port", "Username", "Password", "Folder"};
  for (int i = 0; i < 6; ++i) {
    int y = 244 - 35 * i;
    labels[i] = label(titles[i], 12, 0.55, accessory);
    place(labels[i], kAccessoryHeight, 0, y + 4, 85, 20);
    if (i == ProtocolRow) {
      protocol = new QComboBox(accessory);
      protocol->addItems({"SFTP", "FTP", "File Browser", "SMB"});
      protocol->setCurrentIndex(std::max(kindIndex, 0));
      place(protocol, kAccessoryHeight, 90, y, 340, 26);
      continue;
    }
    fields[i] = new QLineEdit(accessory);
    if (i == PasswordRow) fields[i]->setEchoMode(QLineEdit::Password);
    place(fields[i], kAccessoryHeight, 90, y, 340, 26);
  }
  bool fileBrowser = protocol->currentIndex() == kFileBrowserIndex;
  fields[HostRow]->setText(prefill.value(fileBrowser ? "source" : "host").toString());
  QString port = numberOrText(prefill.value("port"));
  fields[PortRow]->setText(port.isEmpty() ? defaultPorts_[protocol->currentIndex()] : port);
  fields[UserRow]->setText(prefill.value("user").toString());
  fields[PasswordRow]->setText(prefill.value("password").toString());
  QString path = prefill.value("path").toString();
  fields[FolderRow]->setText(path.isEmpty() ? QStringLiteral("/") : path);

  remember = new QCheckBox("Remember password in the keyring", accessory);
  remember->setChecked(prefill.value("remember").toBool());
  place(remember, kAccessoryHeight, 90, 24, 340, 24);
  help = label("", 10, 0.55, accessory);
  place(help, kAccessoryHeight, 0, 0, 440, 18);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("Connect", QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(protocol, &QComboBox::currentIndexChanged, this, [this] { protocolChanged(); });

  auto* column = new QVBoxLayout(this);
  column->addWidget(message);
  column->addWidget(informative);
  column->addWidget(accessory);
  column->addWidget(buttons);

  protocolChanged();
  fields[HostRow]->setFocus();
}

void TovaliConnectDialog::protocolChanged() {
  bool fileBrowser = protocol->currentIndex() == kFileBrowserIndex;
  bool smb = protocol->currentIndex() == kSmbIndex;
  labels[PortRow]->setVisible(!fileBrowser);
  fields[PortRow]->setVisible(!fileBrowser);
  labels[HostRow]->setText(fileBrowser ? "Server URL" : "Host");
  fields[HostRow]->setPlaceholderText(fileBrowser ? "https://files.example.net/filebrowser/" : "media.example.net");
  // Without the port row, the rows below it move up by one.
  for (int k = 0; k < 3; ++k) {
    int y = 139 + 35 * (fileBrowser ? 1 : 0) - 35 * k;
    place(fields[UserRow + k], kAccessoryHeight, 90, y, 340, 26);
    place(labels[UserRow + k], kAccessoryHeight, 0, y + 4, 85, 20);
  }
  help->setText(fileBrowser ? "Use your File Browser login and its URL, including any base path."
                : smb     ? "Folder / lists the shares. Use DOMAIN\\user for a domain account."
                          : "SFTP encrypts your connection. FTP sends credentials in plaintext.");
  if (!fileBrowser) {
    // A port the user typed stays; a default one follows the protocol.
    QString port = fields[PortRow]->text().trimmed();
    bool usual = port.toInt() == 0 || std::ranges::find(defaultPorts_, port) != std::end(defaultPorts_);
    QString wanted = defaultPorts_[protocol->currentIndex()];
    if (usual && !wanted.isEmpty()) fields[PortRow]->setText(wanted);
  }
}

QJsonObject TovaliConnectDialog::config() const {
  int index = std::clamp(protocol->currentIndex(), 0, kProtocolCount - 1);
  bool fileBrowser = index == kFileBrowserIndex;
  QString host = fields[HostRow]->text();
  return QJsonObject{
      {"protocol", kProtocols[index]},
      {"source", fileBrowser ? host : QString()},
      {"host", fileBrowser ? QString() : host},
      {"port", fileBrowser ? 0 : fields[PortRow]->text().trimmed().toInt()},
      {"user", fields[UserRow]->text()},
      {"password", fields[PasswordRow]->text()},
      {"path", fields[FolderRow]->text()},
      {"remember", remember->isChecked()},
  };
}
