// Paints KIVORA's logo and writes assets/icon.png and assets/icon.ico.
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

QImage paint(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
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
  p.translate(128, 132);
  p.rotate(-10);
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
  const QRectF picture = frame.adjusted(12, 12, -12, -12);
  QPainterPath clip;
  clip.addRoundedRect(picture, 8, 8);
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

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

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
  quint32 offset = 6 + 16 * quint32(sides.size());
  for (int i = 0; i < sides.size(); ++i) {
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
  for (const QByteArray& image : images) out.append(image);
  return out;
}

bool write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  if (!write(folder + "/icon.png", png(paint(256))) ||
      !write(folder + "/icon.ico", ico({16, 24, 32, 48, 64, 256}))) {
    std::fprintf(stderr, "cannot write the icons into %s\n", qPrintable(folder));
    return 1;
  }
  return 0;
}
