#include "shell/dialogs/url_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/ui/style.h"

using tovali::shell::label;
using tovali::shell::place;

namespace {
constexpr int kAccessoryWidth = 460;
constexpr int kAccessoryHeight = 172;
}  // namespace

TovaliUrlDialog::TovaliUrlDialog(const QJsonObject& config, const QString& message, QWidget* parent) : QDialog(parent) {
  setObjectName("urlDialog");
  setWindowTitle("Open video URL");
  auto* title = new QLabel("<b>Open video URL</b>", this);
  auto* informative = new QLabel(message.isEmpty() ? "Paste a direct HTTP or HTTPS video link. Add a username and "
                                                     "password if the server requires HTTP Basic authentication."
                                                   : message,
                                 this);
  informative->setWordWrap(true);
  informative->setObjectName("informative");
  auto* accessory = new QWidget(this);
  accessory->setFixedSize(kAccessoryWidth, kAccessoryHeight);

  const char* titles[] = {"Video URL", "Username", "Password"};
  const char* keys[] = {"source", "user", "password"};
  for (int i = 0; i < 3; ++i) {
    int y = 136 - 36 * i;
    place(label(titles[i], 12, 0.91, accessory), kAccessoryHeight, 0, y + 4, 88, 20);
    fields[i] = new QLineEdit(config.value(keys[i]).toString(), accessory);
    place(fields[i], kAccessoryHeight, 92, y, 368, 26);
  }
  fields[0]->setPlaceholderText("https://media.example.net/videos/holiday.mp4");
  fields[1]->setPlaceholderText("Optional");
  fields[2]->setPlaceholderText("Optional");
  fields[2]->setEchoMode(QLineEdit::Password);
  remember = new QCheckBox("Remember password in the keyring", accessory);
  remember->setChecked(config.value("remember").toBool());
  place(remember, kAccessoryHeight, 92, 28, 368, 24);
  place(label("URLs stay in Saved sources. HTTPS encrypts your login details.", 10, 0.55, accessory), kAccessoryHeight,
        0, 2, 460, 20);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("Open Video", QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* column = new QVBoxLayout(this);
  column->addWidget(title);
  column->addWidget(informative);
  column->addWidget(accessory);
  column->addWidget(buttons);

  // A source already filled in means a login retry: the user name comes next.
  (config.value("source").toString().isEmpty() ? fields[0] : fields[1])->setFocus();
}

QJsonObject TovaliUrlDialog::config() const {
  return QJsonObject{
      {"protocol", "http"},
      {"source", fields[0]->text()},
      {"user", fields[1]->text()},
      {"password", fields[2]->text()},
      {"remember", remember->isChecked()},
  };
}
