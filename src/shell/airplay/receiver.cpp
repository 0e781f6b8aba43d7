/*
 * Creates one network manager parented to the application object, which must therefore exist
 * before the first call.
 */
#include "shell/airplay/receiver.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

QNetworkAccessManager* tovaliNetwork() {
  static QNetworkAccessManager* manager = [] {
    auto* made = new QNetworkAccessManager(QCoreApplication::instance());
    made->setProxy(QNetworkProxy::NoProxy);
    return made;
  }();
  return manager;
}
