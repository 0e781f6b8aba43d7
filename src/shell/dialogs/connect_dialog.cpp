#include "shell/dialogs/connect_dialog.h"

#include <algorithm>
#include <iterator>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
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
const char* const kProtocols[] = {"sftp", "ftp", "filebrowser", "webdav", "smb"};
constexpr int kProtocolCount = std::size(kProtocols);
constexpr int kFileBrowserRow = 2;
constexpr int kWebDavRow = 3;
constexpr int kSmbRow = 4;

// Kinds reached through an address rather than a host and a port.
bool usesAddress(int row) { return row == kFileBrowserRow || row == kWebDavRow; }

int rowOf(const QString& protocol) {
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
    : QDialog(parent), kinds_(kinds) {
  for (int i = 0; i < kProtocolCount; ++i) {
    int port = tovali::shell::sourceKind(kinds, kProtocols[i]).value("port").toInt();
    if (port > 0) defaultPorts_[i] = QString::number(port);
  }
  setObjectName("connectDialog");
  setWindowTitle("Connect to a server");
  QString kind = profile.value("protocol").toString();
  QJsonObject prefill = rowOf(kind) >= 0 ? profile : QJsonObject();

  auto* message = new QLabel("<b>Connect to a server</b>", this);
  auto* informative = new QLabel("Browse and stream from FTP, SFTP, SMB, File Browser, or WebDAV.", this);
  accessory = new QWidget(this);
  accessory->setFixedSize(kAccessoryWidth, kAccessoryHeight);

  const char* titles[] = {"Protocol", "Host", "Port", "Username", "Password", "Folder"};
  for (int i = 0; i < 6; ++i) {
    int y = 244 - 35 * i;
    labels[i] = label(titles[i], 12, 0.55, accessory);
    place(labels[i], kAccessoryHeight, 0, y + 4, 85, 20);
    if (i == ProtocolRow) {
      protocol = new QComboBox(accessory);
      protocol->addItems({"SFTP", "FTP", "File Browser", "WebDAV", "SMB"});
      protocol->setCurrentIndex(prefill.isEmpty() ? 0 : rowOf(kind));
      place(protocol, kAccessoryHeight, 90, y, 340, 26);
      continue;
    }
    fields[i] = new QLineEdit(accessory);
    if (i == PasswordRow) fields[i]->setEchoMode(QLineEdit::Password);
    place(fields[i], kAccessoryHeight, 90, y, 340, 26);
  }
  fields[HostRow]->setText(prefill.value(usesAddress(protocol->currentIndex()) ? "source" : "host").toString());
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

  nearbyTitle = new QLabel("<b>Nearby</b>", this);
  nearby = new QListWidget(this);
  nearby->setObjectName("nearbyList");
  nearby->setFixedHeight(110);
  connect(nearby, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { chooseNearby(nearby->row(item)); });

  auto* column = new QVBoxLayout(this);
  column->addWidget(message);
  column->addWidget(informative);
  column->addWidget(accessory);
  column->addWidget(nearbyTitle);
  column->addWidget(nearby);
  column->addWidget(buttons);
  showNearby();

  protocolChanged();
  fields[HostRow]->setFocus();
}

void TovaliConnectDialog::protocolChanged() {
  const int row = protocol->currentIndex();
  const bool byAddress = usesAddress(row);
  labels[PortRow]->setVisible(!byAddress);
  fields[PortRow]->setVisible(!byAddress);
  labels[HostRow]->setText(byAddress ? "Server URL" : "Host");
  fields[HostRow]->setPlaceholderText(row == kWebDavRow         ? "https://cloud.example.net/remote.php/webdav/"
                                      : row == kFileBrowserRow ? "https://files.example.net/filebrowser/"
                                                               : "media.example.net");
  // Without the port row, the rows below it move up by one.
  for (int k = 0; k < 3; ++k) {
    int y = 139 + 35 * (byAddress ? 1 : 0) - 35 * k;
    place(fields[UserRow + k], kAccessoryHeight, 90, y, 340, 26);
    place(labels[UserRow + k], kAccessoryHeight, 0, y + 4, 85, 20);
  }
  help->setText(row == kWebDavRow         ? "Use the WebDAV address; a Nextcloud or ownCloud folder link works too."
                : row == kFileBrowserRow ? "Use your File Browser login and its URL, including any base path."
                : row == kSmbRow         ? "Folder / lists the shares. Use DOMAIN\\user for a domain account."
                                         : "SFTP encrypts your connection. FTP sends credentials in plaintext.");
  if (!byAddress) {
    // A port the user typed stays; a default one follows the protocol.
    QString port = fields[PortRow]->text().trimmed();
    bool usual = port.toInt() == 0 || std::ranges::find(defaultPorts_, port) != std::end(defaultPorts_);
    QString wanted = defaultPorts_[protocol->currentIndex()];
    if (usual && !wanted.isEmpty()) fields[PortRow]->setText(wanted);
  }
}

QJsonObject TovaliConnectDialog::config() const {
  int index = std::clamp(protocol->currentIndex(), 0, kProtocolCount - 1);
  bool byAddress = usesAddress(index);
  QString host = fields[HostRow]->text();
  return QJsonObject{
      {"protocol", kProtocols[index]},
      {"source", byAddress ? host : QString()},
      {"host", byAddress ? QString() : host},
      {"port", byAddress ? 0 : fields[PortRow]->text().trimmed().toInt()},
      {"user", fields[UserRow]->text()},
      {"password", fields[PasswordRow]->text()},
      {"path", fields[FolderRow]->text()},
      {"remember", remember->isChecked()},
  };
}

void TovaliConnectDialog::browseNearby(const QDBusConnection& bus) {
  if (nearbyBrowser_) return;
  nearbyBrowser_ = new TovaliNearbyServers(bus, kinds_, this);
  connect(nearbyBrowser_, &TovaliNearbyServers::serversChanged, this, [this] { showNearby(); });
  nearbyBrowser_->start();
  showNearby();
}

void TovaliConnectDialog::showNearby() {
  nearbyServers_.clear();
  if (nearbyBrowser_) {
    // A kind the pop-up does not offer cannot be connected to from here.
    for (const TovaliNearbyServer& server : nearbyBrowser_->servers()) {
      if (rowOf(server.protocol) >= 0) nearbyServers_.append(server);
    }
  }
  nearby->clear();
  for (const TovaliNearbyServer& server : nearbyServers_) {
    nearby->addItem(QString("%1 · %2").arg(server.name, server.kind));
  }
  nearbyTitle->setVisible(!nearbyServers_.isEmpty());
  nearby->setVisible(!nearbyServers_.isEmpty());
}

void TovaliConnectDialog::chooseNearby(int row) {
  if (row < 0 || row >= nearbyServers_.size()) return;
  const TovaliNearbyServer& server = nearbyServers_[row];
  const int protocolRow = rowOf(server.protocol);
  protocol->setCurrentIndex(protocolRow);
  fields[HostRow]->setText(server.address());
  if (!usesAddress(protocolRow)) fields[PortRow]->setText(QString::number(server.port));
  fields[UserRow]->setFocus();
}
