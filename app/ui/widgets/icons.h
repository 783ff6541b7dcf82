#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QPainter;
class QRectF;

namespace tavrello::icons {

// Every icon of the program comes from the Material Icons set built into it, by the set's own
// names ("call", "call_end", "settings", ...). Icons are drawn from the font at the size and
// device pixel ratio they are shown at, so they stay sharp on every screen.

// A single-colour icon for buttons, menus and actions; disabled states are drawn faded.
QIcon icon(const QString& name, const QColor& color);
// The icon drawn into a square of `size` logical pixels at `ratio` device pixels per pixel
// (0: the application's ratio).
QPixmap pixmap(const QString& name, const QColor& color, int size, qreal ratio = 0);
// Draws the icon filling `box` (its height sets the icon's size).
void paint(QPainter& painter, const QString& name, const QColor& color, const QRectF& box);

bool exists(const QString& name);
// Names asked for that the set does not have (each once); empty when every screen asks right.
QStringList unknownNames();

}  // namespace tavrello::icons
