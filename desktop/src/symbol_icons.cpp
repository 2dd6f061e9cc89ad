/*
 * Draws the app's monochrome SVG symbols in a chosen colour, as single images or as icons holding
 * several sizes. RenderSymbol does the basic drawing; RenderPanelSymbol builds on it and adds a
 * halo, and the icon functions call one or the other per size. SymbolImageProvider takes the name
 * and colour from a QML image id and hands them to RenderSymbol. A null image stands for failure
 * throughout.
 */
#include "symbol_icons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace nimbrel {

QImage RenderSymbol(const QString& name, const QColor& color, int side) {
  // Names are plain dotted words; anything else could reach outside the icon folder.
  for (const QChar c : name) {
    if (!(c.isLetterOrNumber() || c == '.')) return {};
  }
  QSvgRenderer renderer(":/Nimbrel/icons/" + name + ".svg");
  if (!renderer.isValid() || side <= 0) return {};
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The file's own colours do not matter, since SourceIn below keeps just the alpha of what is
  // drawn here.
  renderer.render(&painter, QRectF(0, 0, side, side));
  // Keep the drawing's coverage, replace its colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), color);
  painter.end();
  return image;
}

QIcon SymbolIcon(const QString& name, const QColor& color) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) {
    const QImage image = RenderSymbol(name, color, side);
    // Null images are skipped, so an unknown name gives an empty icon.
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QColor NeutralPanelColor() { return QColor(0x8E, 0x8E, 0x93); }

QImage RenderPanelSymbol(const QString& name, const QColor& color, int side) {
  // The symbol is drawn a little smaller, leaving room for the halo inside the square.
  const int halo = qMax(1, side / 16);
  // A side of 64 gives a halo of 4 and a glyph of 56; a side below 3 leaves no room and ends in a
  // null image.
  const QImage glyph = RenderSymbol(name, color, side - 2 * halo);
  if (glyph.isNull()) return {};
  const double luminance = 0.2126 * color.redF() + 0.7152 * color.greenF() + 0.0722 * color.blueF();
  // The neutral grey has a luminance of about 0.56 and so gets the dark halo.
  const QColor haloColor = luminance > 0.4 ? QColor(0, 0, 0, 190) : QColor(255, 255, 255, 190);
  QImage mask = glyph;
  {
    // The inner scope ends this painter before mask is drawn from.
    QPainter p(&mask);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(mask.rect(), haloColor);
  }
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Copies shifted by up to halo pixels each way form the outline; the glyph goes on last to cover
  // their middle.
  for (int dx = -halo; dx <= halo; ++dx) {
    for (int dy = -halo; dy <= halo; ++dy) {
      if (dx != 0 || dy != 0) painter.drawImage(halo + dx, halo + dy, mask);
    }
  }
  painter.drawImage(halo, halo, glyph);
  painter.end();
  return image;
}

QIcon PanelSymbolIcon(const QString& name, const QColor& color) {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) {
    const QImage image = RenderPanelSymbol(name, color, side);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.lastIndexOf('/');
  // "sync/ff0000" splits into "sync" and red; a missing or unreadable colour leaves black.
  const QString name = slash < 0 ? id : id.left(slash);
  QColor color(Qt::black);
  if (slash >= 0) {
    const QColor parsed("#" + id.mid(slash + 1));
    if (parsed.isValid()) color = parsed;
  }
  int side = qMax(requestedSize.width(), requestedSize.height());
  // Without a requested size the image is 32 pixels wide.
  if (side <= 0) side = 32;
  QImage image = RenderSymbol(name, color, side);
  if (size) *size = image.size();
  return image;
}

}  // namespace nimbrel
