#pragma once

// What the manager window's files share of its look.

#include <QColor>
#include <QPixmap>
#include <QString>

inline const QColor NewVersionColour(0, 128, 0);

// Through Qt's SVG image plugin, loaded only when a window is built: the launch of an
// application from the command line does not pay for the SVG library.
QPixmap RenderSvg(const QString& resource, int size);
