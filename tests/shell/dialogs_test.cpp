// The Connect, URL and torrent dialogs: what they show and what they send.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include "shell/dialogs/connect_dialog.h"
#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"
#include "shell/capture.h"
#include "source_kinds.h"

namespace {
// The top of a row's field in the accessory view, counted from its bottom
// edge as the layout states it.
int rowY(QWidget* field) { return 278 - field->geometry().bottom() - 1; }
}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row: the protocol the dialog shows, the port typed, the protocol
  // switched to, then the port shown, whether the port row is visible and
  // where the user row sits.
  void protocolSwitching_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("shownPort");
    QTest::addColumn<bool>("portVisible");
    QTest::addColumn<int>("userY");
    QTest::newRow("sftp port to ftp") << 0 << "22" << 1 << "21" << true << 139;
    QTest::newRow("ftp port to sftp") << 1 << "21" << 0 << "22" << true << 139;
    QTest::newRow("zero to ftp") << 0 << "0" << 1 << "21" << true << 139;
    QTest::newRow("text to sftp") << 1 << "abc" << 0 << "22" << true << 139;
    QTest::newRow("custom port kept") << 0 << "2222" << 1 << "2222" << true << 139;
    QTest::newRow("file browser hides the port") << 0 << "22" << 2 << "22" << false << 174;
    QTest::newRow("back from file browser") << 2 << "2222" << 0 << "2222" << true << 139;
    QTest::newRow("webdav hides the port") << 1 << "21" << 3 << "21" << false << 174;
    QTest::newRow("back from webdav") << 3 << "21" << 0 << "22" << true << 139;
    QTest::newRow("sftp port to smb") << 0 << "22" << 4 << "445" << true << 139;
    QTest::newRow("webdav to smb") << 3 << "21" << 4 << "445" << true << 139;
  }
  void protocolSwitching() {
    QFETCH(int, from);
    QFETCH(QString, port);
    QFETCH(int, protocol);
    QFETCH(QString, shownPort);
    QFETCH(bool, portVisible);
    QFETCH(int, userY);
    TovaliConnectDialog dialog({}, testSourceKinds(), nullptr);
    dialog.show();
    QCOMPARE(dialog.fields[2]->text(), QString("22"));
    QCOMPARE(dialog.fields[5]->text(), QString("/"));
    dialog.protocol->setCurrentIndex(from);
    dialog.fields[2]->setText(port);
    dialog.protocol->setCurrentIndex(protocol);
    QCOMPARE(dialog.fields[2]->text(), shownPort);
    QCOMPARE(dialog.fields[2]->isVisible(), portVisible);
    QCOMPARE(dialog.labels[2]->isVisible(), portVisible);
    QCOMPARE(rowY(dialog.fields[3]), userY);
    QCOMPARE(rowY(dialog.fields[5]), userY - 70);
    QCOMPARE(rowY(dialog.labels[3]), userY + 4);
    const QString help[] = {"SFTP encrypts your connection. FTP sends credentials in plaintext.",
                            "SFTP encrypts your connection. FTP sends credentials in plaintext.",
                            "Use your File Browser login and its URL, including any base path.",
                            "Use the WebDAV address; a Nextcloud or ownCloud folder link works too.",
                            "Folder / lists the shares. Use DOMAIN\\user for a domain account."};
    QCOMPARE(dialog.labels[1]->text(), protocol == 2 || protocol == 3 ? QString("Server URL") : QString("Host"));
    QCOMPARE(dialog.help->text(), help[protocol]);
  }

  // Each row: the protocol chosen and the configuration sent for the same typing.
  void connectConfig_data() {
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QJsonObject>("config");
    QTest::newRow("sftp") << 0
                          << QJsonObject{{"protocol", "sftp"}, {"source", ""},       {"host", "nas.local"},
                                         {"port", 2222},       {"user", "ana"},      {"password", "pw"},
                                         {"path", "/videos"},  {"remember", true}};
    QTest::newRow("file browser") << 2
                                  << QJsonObject{{"protocol", "filebrowser"}, {"source", "nas.local"}, {"host", ""},
                                                 {"port", 0},                 {"user", "ana"},         {"password", "pw"},
                                                 {"path", "/videos"},         {"remember", true}};
    QTest::newRow("smb") << 4
                         << QJsonObject{{"protocol", "smb"},   {"source", ""},  {"host", "nas.local"},
                                        {"port", 2222},        {"user", "ana"}, {"password", "pw"},
                                        {"path", "/videos"},   {"remember", true}};
    QTest::newRow("webdav") << 3
                            << QJsonObject{{"protocol", "webdav"}, {"source", "nas.local"}, {"host", ""},
                                           {"port", 0},            {"user", "ana"},         {"password", "pw"},
                                           {"path", "/videos"},    {"remember", true}};
  }
  void connectConfig() {
    QFETCH(int, protocol);
    QFETCH(QJsonObject, config);
    TovaliController* controller = makeController();
    controller->connect();
    auto* dialog = controller->window()->findChild<TovaliConnectDialog*>();
    QVERIFY(dialog);
    QTRY_COMPARE(QApplication::focusWidget(), dialog->fields[1]);
    dialog->protocol->setCurrentIndex(protocol);
    dialog->fields[1]->setText("nas.local");
    dialog->fields[2]->setText("2222");
    dialog->fields[3]->setText("ana");
    dialog->fields[4]->setText("pw");
    dialog->fields[5]->setText("/videos");
    dialog->remember->setChecked(true);
    dialog->accept();
    QCOMPARE(takeCommands(), (QList<QJsonObject>{{{"action", "connect"}, {"config", config}}}));
    // The next dialog opens from what was sent.
    controller->connect();
    auto dialogs = controller->window()->findChildren<TovaliConnectDialog*>();
    TovaliConnectDialog* next = dialogs.last();
    QCOMPARE(next->protocol->currentIndex(), protocol);
    QCOMPARE(next->fields[1]->text(), QString("nas.local"));
    next->reject();
    QVERIFY(takeCommands().isEmpty());
    delete controller;
  }

  void connectPrefillsOnlyServerProtocols() {
    TovaliConnectDialog dialog({{"protocol", "http"}, {"source", "https://x/a.mp4"}, {"user", "ana"}}, testSourceKinds(), nullptr);
    QCOMPARE(dialog.protocol->currentIndex(), 0);
    QVERIFY(dialog.fields[1]->text().isEmpty());
    QVERIFY(dialog.fields[3]->text().isEmpty());
  }

  void torrentLinks_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");  // empty: nothing sent
    QTest::newRow("trimmed") << "  magnet:?xt=urn:btih:abc \n" << "magnet:?xt=urn:btih:abc";
    QTest::newRow("only spaces") << "   " << "";
  }
  void torrentLinks() {
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    TovaliController* controller = makeController();
    controller->openTorrent();
    auto* dialog = controller->window()->findChild<QDialog*>("torrentDialog");
    QVERIFY(dialog);
    auto* link = dialog->findChild<QLineEdit*>();
    QCOMPARE(link->placeholderText(), QString("magnet:?xt=…"));
    link->setText(typed);
    dialog->accept();
    QList<QJsonObject> expected;
    if (!sent.isEmpty()) expected.append({{"action", "torrent"}, {"path", sent}});
    QCOMPARE(takeCommands(), expected);
    delete controller;
  }
};

QObject* makeDialogsTest() { return new DialogsTest; }

#include "dialogs_test.moc"
