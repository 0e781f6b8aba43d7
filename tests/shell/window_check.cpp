// Checks two grabs of the screen taken a few seconds apart while the real
// program plays the generated test pattern: the video area shows the
// pattern's colour bars, and the playback bar's time label changed between
// the grabs. With "thumbnail", one grab must show the pattern's bars in the
// browser list on the window's left, where a video's row shows its picture.
//   window_check <first.png> <second.png> [pattern-only | thumbnail]
#include <QCoreApplication>
#include <QImage>
#include <QRect>
#include <cstdio>
#include <string_view>

namespace {

// The window is the bounding box of everything that is not the black root.
QRect windowBox(const QImage& shot) {
  int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
  for (int y = 0; y < shot.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) {
      if (qRed(line[x]) > 8 || qGreen(line[x]) > 8 || qBlue(line[x]) > 8) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// How many pixels of each of the six saturated bars of testsrc2 the grab
// shows inside `area`.
bool showsPattern(const QImage& shot, int minimum, QRect area) {
  const int bars[6][3] = {{1, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {0, 1, 0}};
  const char* names[6] = {"yellow", "blue", "cyan", "red", "magenta", "green"};
  long counts[6] = {};
  area = area.intersected(shot.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = area.left(); x <= area.right(); ++x) {
      int channel[3] = {qRed(line[x]), qGreen(line[x]), qBlue(line[x])};
      for (int bar = 0; bar < 6; ++bar) {
        bool match = true;
        for (int c = 0; c < 3 && match; ++c) match = bars[bar][c] ? channel[c] >= 200 : channel[c] <= 60;
        if (match) ++counts[bar];
      }
    }
  }
  bool all = true;
  for (int bar = 0; bar < 6; ++bar) {
    std::printf("%s pixels: %ld\n", names[bar], counts[bar]);
    all = all && counts[bar] >= minimum;
  }
  return all;
}

// Pixels that differ clearly between the two grabs inside this rectangle.
long changedPixels(const QImage& a, const QImage& b, QRect area) {
  long changed = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qGray(p) - qGray(q)) > 40) ++changed;
    }
  }
  return changed;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_check first.png second.png [pattern-only]\n");
    return 2;
  }
  QImage first = QImage(argv[1]).convertToFormat(QImage::Format_RGB32);
  QImage second = QImage(argv[2]).convertToFormat(QImage::Format_RGB32);
  if (first.isNull() || second.isNull() || first.size() != second.size()) {
    std::fprintf(stderr, "the grabs cannot be read\n");
    return 1;
  }
  QRect window = windowBox(second);
  if (argc > 3 && std::string_view(argv[3]) == "thumbnail") {
    // The browser list: the window's left 300 points, below the header and
    // the folder row, above the switches and the status line.
    QRect list(window.left(), window.top() + 140, 300, window.height() - 240);
    if (!showsPattern(second, 20, list)) {
      std::fprintf(stderr, "the browser list shows no thumbnail of the video\n");
      return 1;
    }
    return 0;
  }
  if (!showsPattern(second, 500, second.rect())) {
    std::fprintf(stderr, "the video area does not show the test pattern\n");
    return 1;
  }
  if (argc > 3) return 0;

  std::printf("window: %d,%d %dx%d\n", window.x(), window.y(), window.width(), window.height());
  // The time label sits 248 points from the window's right edge, 120 wide,
  // 44 to 60 points above the window's bottom (the status line is 30 high,
  // the label 14 to 30 points above the bottom of the playback bar).
  QRect timeLabel(window.right() + 1 - 248, window.bottom() + 1 - 60, 120, 16);
  long changed = changedPixels(first, second, timeLabel);
  std::printf("time label pixels changed: %ld\n", changed);
  if (changed < 5) {
    std::fprintf(stderr, "the playback time did not advance\n");
    return 1;
  }
  return 0;
}
