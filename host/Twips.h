// Twips: the unit the window designs are drawn in (a twentieth of a point, 1440 to the inch) and
// its conversion to the device-independent pixels Qt lays widgets out in.
//
// A screen's twips per pixel is 1440 over its logical DPI: 15 at 96 DPI. A conversion divides by
// it and rounds to the nearest pixel, halves to the even one, so at 96 DPI a multiple of 15 maps
// exactly and 400 twips (26.67 px) becomes 27. Header-only; the functions touch no state and may
// be called from any thread, the QScreen overloads from the user-interface thread only.
#pragma once

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <cmath>

namespace Twips {

inline constexpr double kTwipsPerInch = 1440.0;
inline constexpr double kDefaultTwipsPerPixel = 15.0;  // 96 DPI

// The nearest whole number, halves to the even one (2.5 -> 2, 3.5 -> 4, -2.5 -> -2), whatever
// the floating-point rounding mode in force.
inline double RoundHalfEven(double value) {
    if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
    return std::round(value);
}

// Twips per pixel at `logicalDpi`; 15 for a DPI that is not positive.
inline double TwipsPerPixel(double logicalDpi) {
    return logicalDpi > 0.0 ? kTwipsPerInch / logicalDpi : kDefaultTwipsPerPixel;
}

// Horizontal and vertical twips per pixel of `screen`, of the primary screen when it is null,
// and 15 when there is no screen at all.
inline double TwipsPerPixelX(const QScreen* screen = nullptr) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? TwipsPerPixel(screen->logicalDotsPerInchX()) : kDefaultTwipsPerPixel;
}
inline double TwipsPerPixelY(const QScreen* screen = nullptr) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? TwipsPerPixel(screen->logicalDotsPerInchY()) : kDefaultTwipsPerPixel;
}

// A length or position in twips as whole pixels.
inline int ToPixels(double twips, double twipsPerPixel) {
    return static_cast<int>(RoundHalfEven(twips / twipsPerPixel));
}

// A rectangle designed as left, top, width and height in twips, in pixels; each of the four is
// converted on its own, as the design gives them.
inline QRect ToPixels(int left, int top, int width, int height, double twipsPerPixelX,
                      double twipsPerPixelY) {
    return QRect(ToPixels(left, twipsPerPixelX), ToPixels(top, twipsPerPixelY),
                 ToPixels(width, twipsPerPixelX), ToPixels(height, twipsPerPixelY));
}

}  // namespace Twips
