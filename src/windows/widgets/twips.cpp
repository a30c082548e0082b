/*
 * Converts twips to pixels at the primary screen's logical DPI, read anew for each value.
 */
#include "windows/widgets/twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtMath>

namespace Twips {

double logicalDpi()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return dpi > 0 ? dpi : 96.0;
}

int toPixels(int twips)
{
    // At 96 DPI, 1440 twips give 96 pixels, and 100 give 6.67, rounded to 7.
    return qRound(twips * logicalDpi() / 1440.0);
}

QRect rect(int left, int top, int width, int height)
{
    return QRect(toPixels(left), toPixels(top), toPixels(width), toPixels(height));
}

QSize size(int width, int height)
{
    return QSize(toPixels(width), toPixels(height));
}

} // namespace Twips
