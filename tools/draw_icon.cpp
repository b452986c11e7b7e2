// Paints KIVORA's logo and writes assets/icon.png, assets/icon.ico and the
// desktop icons in assets/icons/ (PNG in several sizes and a scalable SVG).
// Build and run:  tools/draw_icon.sh
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

// Every coordinate below lies on a 256-unit grid, and the scale maps that grid onto the requested
// side: at 16 pixels the factor is 0.0625, so the 240-unit tile becomes 15 pixels wide. Each size
// is thus drawn afresh, not shrunk from a larger picture.
QImage paint(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; without this fill the corners outside the rounded
  // tile would show garbage.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(side / 256.0, side / 256.0);

  // Tile: a rounded square going from indigo to green.
  QLinearGradient tile(0, 0, 256, 256);
  tile.setColorAt(0, QColor("#6A5BF2"));
  tile.setColorAt(1, QColor("#1FA48A"));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

  // A print lying behind, turned a little.
  p.save();
  // Moving the origin to the print's centre first makes the rotation turn the print about itself,
  // not about the image's corner.
  p.translate(128, 132);
  p.rotate(-10);
  // Alpha 110 of 255 is the 0.431 fill-opacity in the SVG.
  p.setBrush(QColor(255, 255, 255, 110));
  p.drawRoundedRect(QRectF(-78, -64, 156, 128), 14, 14);
  p.restore();

  // The front print with a sun and two hills.
  p.save();
  p.translate(128, 136);
  p.rotate(6);
  const QRectF frame(-78, -62, 156, 124);
  p.setBrush(Qt::white);
  p.drawRoundedRect(frame, 14, 14);
  // The inset gives x from -66 to 66 and y from -50 to 50, so the sun's centre falls at (36, -24),
  // the numbers that the SVG spells out.
  const QRectF picture = frame.adjusted(12, 12, -12, -12);
  QPainterPath clip;
  clip.addRoundedRect(picture, 8, 8);
  // The clip keeps the hills inside the rounded picture: the near one runs on to x = 76, ten units
  // past the edge. The restore at the end lifts it.
  p.setClipPath(clip);
  p.setBrush(QColor("#E6E8FF"));
  p.drawRect(picture);
  p.setBrush(QColor("#FFB547"));
  p.drawEllipse(QPointF(picture.right() - 30, picture.top() + 26), 14, 14);
  QPainterPath far;
  far.moveTo(picture.left(), picture.bottom());
  far.lineTo(picture.left() + 40, picture.top() + 40);
  far.lineTo(picture.left() + 88, picture.bottom());
  p.setBrush(QColor("#5B5BF0"));
  p.drawPath(far);
  QPainterPath near;
  near.moveTo(picture.left() + 44, picture.bottom());
  near.lineTo(picture.left() + 92, picture.top() + 56);
  near.lineTo(picture.right() + 10, picture.bottom());
  p.setBrush(QColor("#1FA463"));
  p.drawPath(near);
  p.restore();
  return image;
}

// A buffer has no file name to take a format from, so the format is named.
QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Low byte first, as ICO requires, whatever the host's byte order: 256 becomes 00 01.
void put16(QByteArray& out, int v) {
  out.append(char(v & 0xFF));
  out.append(char((v >> 8) & 0xFF));
}
void put32(QByteArray& out, quint32 v) {
  put16(out, int(v & 0xFFFF));
  put16(out, int(v >> 16));
}

// An ICO file whose images are stored as PNG, one per size.
QByteArray ico(const QList<int>& sides) {
  QList<QByteArray> images;
  for (int s : sides) images << png(paint(s));
  QByteArray out;
  put16(out, 0);
  put16(out, 1);
  put16(out, int(sides.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per size; with six sizes the
  // first image is at 102.
  quint32 offset = 6 + 16 * quint32(sides.size());
  for (int i = 0; i < sides.size(); ++i) {
    // The width and height fields are one byte each, and 0 stands for 256.
    const int s = sides[i] >= 256 ? 0 : sides[i];
    out.append(char(s));
    out.append(char(s));
    out.append(char(0));
    out.append(char(0));
    put16(out, 1);
    put16(out, 32);
    put32(out, quint32(images[i].size()));
    put32(out, offset);
    offset += quint32(images[i].size());
  }
  // The images must follow in the order of their entries, since the offsets were summed in that
  // order.
  for (const QByteArray& image : images) out.append(image);
  return out;
}

// The same drawing as `paint`, as SVG on the same 256-unit grid; change both together.
QByteArray svg() {
  return R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="tile" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="256" y2="256">
      <stop offset="0" stop-color="#6A5BF2"/>
      <stop offset="1" stop-color="#1FA48A"/>
    </linearGradient>
    <clipPath id="picture">
      <rect x="-66" y="-50" width="132" height="100" rx="8"/>
    </clipPath>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#tile)"/>
  <rect transform="translate(128 132) rotate(-10)" x="-78" y="-64" width="156" height="128"
        rx="14" fill="#FFFFFF" fill-opacity="0.431"/>
  <g transform="translate(128 136) rotate(6)">
    <rect x="-78" y="-62" width="156" height="124" rx="14" fill="#FFFFFF"/>
    <g clip-path="url(#picture)">
      <rect x="-66" y="-50" width="132" height="100" fill="#E6E8FF"/>
      <circle cx="36" cy="-24" r="14" fill="#FFB547"/>
      <path d="M -66 50 L -26 -10 L 22 50 Z" fill="#5B5BF0"/>
      <path d="M -22 50 L 26 6 L 76 50 Z" fill="#1FA463"/>
    </g>
  </g>
</svg>
)svg";
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  // A failed open skips the write, and a short or failed write returns a different count, so both
  // give false.
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  // The chain stops at the first failure. QFile creates no folders, so the target and its "icons"
  // subfolder must already exist.
  bool ok = write(folder + "/icon.png", png(paint(256))) &&
            write(folder + "/icon.ico", ico({16, 24, 32, 48, 64, 256})) &&
            write(folder + "/icons/kivora.svg", svg());
  // The sizes a desktop's icon theme asks for.
  for (int side : {48, 64, 128, 256, 512}) {
    // Once ok is false, the remaining sizes are neither painted nor written.
    ok = ok && write(QString("%1/icons/kivora-%2.png").arg(folder).arg(side), png(paint(side)));
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write the icons into %s\n", qPrintable(folder));
    return 1;
  }
  return 0;
}
