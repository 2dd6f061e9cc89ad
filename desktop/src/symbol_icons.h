#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace nimbrel {

// The app's symbols are small monochrome SVG files, one per symbol name, kept in the
// resources under :/Nimbrel/icons/<name>.svg and tinted when drawn.

// The symbol drawn in one colour into a square image of the given side; a null image for an
// unknown name.
QImage RenderSymbol(const QString& name, const QColor& color, int side);
// The symbol in one colour at the usual tray sizes.
QIcon SymbolIcon(const QString& name, const QColor& color);
// The symbol for a panel whose colour the app cannot know (light or dark): in its colour with a
// thin halo of the opposite lightness, so it stays readable on either.
QImage RenderPanelSymbol(const QString& name, const QColor& color, int side);
QIcon PanelSymbolIcon(const QString& name, const QColor& color);
// The colour of the tray icon before the first status: a mid grey, readable on light and dark.
QColor NeutralPanelColor();

// Serves image://symbol/<name>/<rrggbb or aarrggbb> to QML.
class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace nimbrel
