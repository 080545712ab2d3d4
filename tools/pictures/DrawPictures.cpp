// Draws the window and tray pictures of the desktop front end as PNG files.
// Run once after a change of the drawing code and commit the results:
//   build/vnl_drawpictures src/frontend/desktop/images
// The pictures are plain shapes in a few flat colours so that the state can be
// told at a glance even at 16 pixels: grey stopped, green running, blue reading,
// red error.

#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const QColor kGrey(0x8a, 0x8f, 0x96);
const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kBlue(0x1f, 0x78, 0xe0);
const QColor kRed(0xd3, 0x2f, 0x2f);
const QColor kInk(0x1c, 0x3d, 0x6e);

enum Symbol { kSymbolStop, kSymbolPlay, kSymbolRead, kSymbolError };

// A disc in the state colour with a white symbol; S is the side in pixels, the
// drawing is made on a 64-unit grid and scaled.
void DrawStateDisc(QPainter& p, int s, QColor fill, Symbol symbol, const QColor* ring = nullptr) {
  p.save();
  p.scale(s / 64.0, s / 64.0);
  const QRectF outer(2, 2, 60, 60);
  if (ring != nullptr) {
    p.setPen(Qt::NoPen);
    p.setBrush(*ring);
    p.drawEllipse(outer);
  }
  const QRectF disc = ring != nullptr ? outer.adjusted(7, 7, -7, -7) : outer;
  QRadialGradient shade(disc.center() - QPointF(disc.width() / 5, disc.height() / 5),
                        disc.width() * 0.75);
  shade.setColorAt(0, fill.lighter(135));
  shade.setColorAt(1, fill.darker(115));
  p.setPen(QPen(fill.darker(150), 2));
  p.setBrush(shade);
  p.drawEllipse(disc);

  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const QPointF c = disc.center();
  const double u = disc.width() / 60.0;  // symbols shrink with the ring
  switch (symbol) {
    case kSymbolStop:
      p.drawRoundedRect(QRectF(c.x() - 13 * u, c.y() - 13 * u, 26 * u, 26 * u), 3 * u, 3 * u);
      break;
    case kSymbolPlay: {
      QPainterPath tri;
      tri.moveTo(c.x() - 10 * u, c.y() - 16 * u);
      tri.lineTo(c.x() + 17 * u, c.y());
      tri.lineTo(c.x() - 10 * u, c.y() + 16 * u);
      tri.closeSubpath();
      p.drawPath(tri);
      break;
    }
    case kSymbolRead: {
      // A downward arrow into a tray: data coming in.
      QPainterPath arrow;
      arrow.moveTo(c.x() - 6 * u, c.y() - 20 * u);
      arrow.lineTo(c.x() + 6 * u, c.y() - 20 * u);
      arrow.lineTo(c.x() + 6 * u, c.y() - 2 * u);
      arrow.lineTo(c.x() + 15 * u, c.y() - 2 * u);
      arrow.lineTo(c.x(), c.y() + 13 * u);
      arrow.lineTo(c.x() - 15 * u, c.y() - 2 * u);
      arrow.lineTo(c.x() - 6 * u, c.y() - 2 * u);
      arrow.closeSubpath();
      p.drawPath(arrow);
      p.drawRect(QRectF(c.x() - 17 * u, c.y() + 16 * u, 34 * u, 5 * u));
      break;
    }
    case kSymbolError:
      p.drawRoundedRect(QRectF(c.x() - 4.5 * u, c.y() - 21 * u, 9 * u, 28 * u), 3 * u, 3 * u);
      p.drawEllipse(QRectF(c.x() - 5 * u, c.y() + 11 * u, 10 * u, 10 * u));
      break;
  }
  p.restore();
}

// The program picture: a sheet of logged rows with a trend line, and a small
// green run disc at its corner.
void DrawProgram(QPainter& p, int s) {
  p.save();
  p.scale(s / 96.0, s / 96.0);
  const QRectF sheet(10, 6, 62, 80);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawRoundedRect(sheet.translated(3, 3), 6, 6);
  QLinearGradient paper(sheet.topLeft(), sheet.bottomRight());
  paper.setColorAt(0, Qt::white);
  paper.setColorAt(1, QColor(0xe6, 0xec, 0xf4));
  p.setPen(QPen(kInk, 2.5));
  p.setBrush(paper);
  p.drawRoundedRect(sheet, 6, 6);

  p.setPen(QPen(QColor(0xa8, 0xb4, 0xc4), 3, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 4; ++i) {
    const double y = 60 + i * 7;
    p.drawLine(QPointF(18, y), QPointF(i % 2 == 0 ? 62 : 52, y));
  }
  p.setPen(QPen(kBlue, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const QPointF trend[] = {{18, 44}, {28, 30}, {38, 38}, {48, 18}, {58, 26}, {64, 16}};
  p.drawPolyline(trend, 6);
  p.restore();

  p.save();
  p.translate(s * 52 / 96.0, s * 52 / 96.0);
  DrawStateDisc(p, s * 42 / 96, kGreen, kSymbolPlay);
  p.restore();
}

void DrawLogo(QPainter& p, int w, int h) {
  p.save();
  p.scale(w / 111.0, h / 26.0);
  p.setPen(QPen(kBlue, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF trend[] = {{4, 19}, {9, 11}, {14, 15}, {19, 5}, {24, 9}};
  p.drawPolyline(trend, 5);
  p.setPen(QPen(kInk, 1.5));
  p.drawLine(QPointF(3, 22.5), QPointF(25, 22.5));

  QFont f("sans-serif");
  f.setStyleHint(QFont::SansSerif);
  f.setBold(true);
  // As large as fits beside the glyph, whatever face the drawing machine has.
  for (int px = 16; px >= 8; --px) {
    f.setPixelSize(px);
    if (QFontMetricsF(f).horizontalAdvance("VemtaNilo") <= 78) break;
  }
  p.setFont(f);
  p.setPen(kInk);
  const QRectF text(29, 0, 80, 26);
  p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, "Vemta");
  const double vemta_width = p.fontMetrics().horizontalAdvance("Vemta");
  p.setPen(kBlue);
  p.drawText(text.adjusted(vemta_width, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, "Nilo");
  p.restore();
}

bool Save(const QString& dir, const QString& name, int w, int h,
          const std::function<void(QPainter&)>& draw) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    draw(p);
  }
  const QString path = QDir(dir).filePath(name);
  if (!img.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs no screen.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(dir);
  bool ok = true;

  struct State {
    const char* name;
    QColor fill;
    Symbol symbol;
    const QColor* ring;
  };
  // action_pictures_ order: stopped, running, reading, error, reading while in error.
  const State action[] = {
      {"action-stopped", kGrey, kSymbolStop, nullptr},
      {"action-running", kGreen, kSymbolPlay, nullptr},
      {"action-reading", kBlue, kSymbolRead, nullptr},
      {"action-error", kRed, kSymbolError, nullptr},
      {"action-reading-error", kBlue, kSymbolRead, &kRed},
  };
  for (const State& s : action) {
    ok &= Save(dir, QString(s.name) + ".png", 64, 64,
               [&](QPainter& p) { DrawStateDisc(p, 64, s.fill, s.symbol, s.ring); });
  }
  // tray_icons_ order: stopped, running, error; the 32 pixel files serve large and
  // HiDPI trays.
  const State tray[] = {
      {"tray-stopped", kGrey, kSymbolStop, nullptr},
      {"tray-running", kGreen, kSymbolPlay, nullptr},
      {"tray-error", kRed, kSymbolError, nullptr},
  };
  for (const State& s : tray) {
    for (int scale = 1; scale <= 2; ++scale) {
      const QString name = QString(s.name) + (scale == 2 ? "-32.png" : ".png");
      ok &= Save(dir, name, 16 * scale, 16 * scale,
                 [&](QPainter& p) { DrawStateDisc(p, 16 * scale, s.fill, s.symbol); });
    }
  }
  ok &= Save(dir, "logo.png", 111, 26, [](QPainter& p) { DrawLogo(p, 111, 26); });
  ok &= Save(dir, "logo@2x.png", 222, 52, [](QPainter& p) { DrawLogo(p, 222, 52); });
  // The program picture of the about box, also the window and desktop icon.
  for (int size : {32, 48, 96, 256}) {
    const QString name = size == 96 ? "program.png" : QString("program-%1.png").arg(size);
    ok &= Save(dir, name, size, size, [size](QPainter& p) { DrawProgram(p, size); });
  }
  return ok ? 0 : 1;
}
