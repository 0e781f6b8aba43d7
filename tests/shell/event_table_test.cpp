// The table that hands each event of the core to the handler of its type.
#include <QTest>

#include "shell/link/event_table.h"

class EventTableTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row: an event, and the handler that must take it (empty: none).
  void dispatchesByType_data() {
    QTest::addColumn<QJsonObject>("event");
    QTest::addColumn<QString>("takenBy");
    QTest::newRow("status") << QJsonObject{{"type", "status"}, {"text", "x"}} << "status";
    QTest::newRow("listing") << QJsonObject{{"type", "listing"}} << "listing";
    QTest::newRow("play") << QJsonObject{{"type", "play"}, {"session", "1-a"}} << "play";
    QTest::newRow("unknown type") << QJsonObject{{"type", "seek-points"}} << "";
    QTest::newRow("type differs in case") << QJsonObject{{"type", "Status"}} << "";
    QTest::newRow("no type") << QJsonObject{{"text", "x"}} << "";
    QTest::newRow("type not text") << QJsonObject{{"type", 3}} << "";
  }
  void dispatchesByType() {
    QFETCH(QJsonObject, event);
    QFETCH(QString, takenBy);
    TovaliEventTable table;
    QStringList taken;
    QList<QJsonObject> seen;
    for (const char* type : {"status", "listing", "play"}) {
      table.on(type, [&taken, &seen, type](const QJsonObject& received) {
        taken.append(type);
        seen.append(received);
      });
    }
    QCOMPARE(table.dispatch(event), !takenBy.isEmpty());
    QCOMPARE(taken, takenBy.isEmpty() ? QStringList() : QStringList{takenBy});
    QCOMPARE(seen, takenBy.isEmpty() ? QList<QJsonObject>() : QList<QJsonObject>{event});
  }

  void laterHandlerReplacesEarlierOne() {
    TovaliEventTable table;
    QStringList taken;
    table.on("stop", [&taken](const QJsonObject&) { taken.append("first"); });
    table.on("stop", [&taken](const QJsonObject&) { taken.append("second"); });
    QVERIFY(table.handles("stop"));
    QVERIFY(!table.handles("play"));
    table.dispatch({{"type", "stop"}});
    QCOMPARE(taken, QStringList{"second"});
  }
};

QObject* makeEventTableTest() { return new EventTableTest; }

#include "event_table_test.moc"
