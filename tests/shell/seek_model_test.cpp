// The seek panel's arithmetic: frames, buffered-point stepping and the rule
// that ends a dismissal.
#include <QTest>

#include "shell/seek/model.h"

using tovali::shell::layoutSeekPanel;
using tovali::shell::SeekPanelGeometry;

class SeekModelTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row: the stage width, then the panel's x, width and height, the card
  // size, and the x of the last card of a row. Frames count y from the bottom.
  void geometry_data() {
    QTest::addColumn<double>("stage");
    QTest::addColumn<double>("panelX");
    QTest::addColumn<double>("panelWidth");
    QTest::addColumn<double>("panelHeight");
    QTest::addColumn<double>("cardWidth");
    QTest::addColumn<double>("cardHeight");
    QTest::addColumn<double>("lastColumnX");
    // Capped at 1000: cards (1000 - 34) / 6 wide, each 16:9 plus a caption.
    QTest::newRow("wide stage") << 2000.0 << 500.0 << 1000.0 << 263.125 << 161.0 << 110.5625 << 827.0;
    // 400 - 24 = 376 wide: cards (376 - 34) / 6 = 57, 57 * 9 / 16 + 20 high.
    QTest::newRow("small stage") << 400.0 << 12.0 << 376.0 << 146.125 << 57.0 << 52.0625 << 307.0;
    // Narrower than the margins: no width, cards reduced to their caption.
    QTest::newRow("tiny stage") << 20.0 << 10.0 << 0.0 << 82.0 << 0.0 << 20.0 << 22.0;
  }
  void geometry() {
    QFETCH(double, stage);
    QFETCH(double, panelX);
    QFETCH(double, panelWidth);
    QFETCH(double, panelHeight);
    QFETCH(double, cardWidth);
    QFETCH(double, cardHeight);
    QFETCH(double, lastColumnX);
    SeekPanelGeometry geometry = layoutSeekPanel(stage);
    QCOMPARE(geometry.panel, QRectF(panelX, 94, panelWidth, panelHeight));
    QCOMPARE(geometry.cardWidth, cardWidth);
    QCOMPARE(geometry.cardHeight, cardHeight);
    QCOMPARE(geometry.hint, QRectF(12, panelHeight - 25, panelWidth - 24, 18));
    // Cards 0 to 5 form the upper row, 6 to 11 the lower one, 10 above the
    // panel's bottom edge with 4 between the rows.
    QCOMPARE(geometry.card(0), QRectF(12, 10 + cardHeight + 4, cardWidth, cardHeight));
    QCOMPARE(geometry.card(5).x(), lastColumnX);
    QCOMPARE(geometry.card(5).y(), geometry.card(0).y());
    QCOMPARE(geometry.card(6), QRectF(12, 10, cardWidth, cardHeight));
    QCOMPARE(geometry.card(11), QRectF(lastColumnX, 10, cardWidth, cardHeight));
  }

  // Ready points at 10, 20, 30 and a second one at 30; the point at 25 is
  // still being prepared. Each row: where the player is, the direction, and
  // the index stepping lands on (-1 for none).
  void stepping_data() {
    QTest::addColumn<double>("now");
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("landed");
    QTest::newRow("previous from 21 skips the point just passed") << 21.0 << -1 << 0;
    QTest::newRow("previous from 23 returns to 20") << 23.0 << -1 << 1;
    QTest::newRow("previous from exactly 2 s after 10") << 12.0 << -1 << 0;
    QTest::newRow("previous from 11.9 finds nothing") << 11.9 << -1 << -1;
    QTest::newRow("next from 20 skips the point not ready") << 20.0 << 1 << 3;
    QTest::newRow("next from 29.7 takes the earlier of two at 30") << 29.7 << 1 << 3;
    QTest::newRow("next from 29.9 finds nothing") << 29.9 << 1 << -1;
    QTest::newRow("no direction") << 15.0 << 0 << -1;
  }
  void stepping() {
    QFETCH(double, now);
    QFETCH(int, direction);
    QFETCH(int, landed);
    TovaliSeekModel model;
    model.setPoints({10, 20, 25, 30, 30});
    for (int index : {0, 1, 3, 4}) QVERIFY(model.setReady(index, true));
    QCOMPARE(model.bufferedStep(now, direction), landed);
  }

  void readyNeedsAPointThatExists() {
    TovaliSeekModel model;
    model.setPoints({5, 10});
    QVERIFY(!model.setReady(2, true));
    QVERIFY(!model.setReady(-1, true));
    QVERIFY(model.setReady(1, true));
    QVERIFY(model.point(1).ready && !model.point(0).ready);
    model.setPoints({5, 10});
    QVERIFY(!model.point(1).ready);  // new points start unready
  }

  // Each row: how far the pointer moves from the click, and whether that ends
  // the dismissal (only more than 8 does).
  void dismissal_data() {
    QTest::addColumn<QPointF>("moved");
    QTest::addColumn<bool>("ended");
    QTest::newRow("5 away") << QPointF(3, 4) << false;
    QTest::newRow("exactly 8 away") << QPointF(0, -8) << false;
    QTest::newRow("8.5 away") << QPointF(-6, 6) << true;
  }
  void dismissal() {
    QFETCH(QPointF, moved);
    QFETCH(bool, ended);
    TovaliSeekModel model;
    QPointF click(300, 200);
    model.pointerMoved(click + moved);
    QVERIFY(!model.dismissed());  // moving never dismisses on its own
    model.dismiss(click);
    QVERIFY(model.dismissed());
    model.pointerMoved(click + moved);
    QCOMPARE(model.dismissed(), !ended);
  }
};

QObject* makeSeekModelTest() { return new SeekModelTest; }

#include "seek_model_test.moc"
