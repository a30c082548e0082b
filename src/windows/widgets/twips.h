#pragma once

#include <QRect>

// Layouts are drawn in twips (1440 to the inch); they become device-independent
// pixels at the screen's logical DPI, so a window keeps its proportions on a
// high-DPI screen.
namespace Twips {

double logicalDpi();
int toPixels(int twips);
QRect rect(int left, int top, int width, int height);
QSize size(int width, int height);

} // namespace Twips
