#pragma once

#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <functional>

class QPainter;

namespace tavrello {

// A built-in PNG picture, read as PNG: the generic reader tries every image-format plugin Qt has
// (loading them and their libraries) before it falls back to its own PNG reader.
QImage loadPicture(const QString& resource);

// A built-in picture that covers a whole screen, cropped to keep its proportions (centred).
// Decoded and scaled once per size and pixel ratio, then kept in Qt's pixmap cache: screens paint
// their background often, and decoding and scaling the full picture each time cost tens of ms.
// A null pixmap when the picture cannot be read.
QPixmap coverPicture(const QString& resource, const QSize& size, qreal devicePixelRatio);

// Starts decoding the picture on a worker thread, for a screen that will paint it soon: its first
// coverPicture() then only scales it. When the picture was drawn in an earlier run, the worker reads
// that drawing from the user's cache folder instead, and a first coverPicture() at the same size
// uses it as it is. The prefetched picture is dropped once used.
void prefetchCoverPicture(const QString& resource);

// A drawing made from a built-in picture (scaled, tinted), `pixels` in size: the one kept by an
// earlier run of this build when there is one of that size, otherwise `draw()`, which is then kept
// for the next start. `name` tells apart the drawings of one picture.
QImage keptDrawing(const QString& name, const QString& resource, const QSize& pixels,
                   const std::function<QImage()>& draw);

// Paints the picture over `area` of the painter's device, at the painter's opacity.
void paintCoverPicture(QPainter& painter, const QString& resource, const QRect& area);

}  // namespace tavrello
