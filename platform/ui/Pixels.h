#pragma once
// The raw pixels of the toolkit's pictures, read a row at a time: cairo
// image surfaces of 32 bits a pixel in native order, RGB24 (the top byte
// unused) or ARGB32 with premultiplied alpha. Inside platform/ui only.
#include <cairo.h>

#include <cstdint>
#include <cstring>

namespace plat::pixels {

// The first byte of row y; pending drawing must have been flushed.
inline const unsigned char* Row(cairo_surface_t* s, int y) {
    return cairo_image_surface_get_data(s) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
}

inline std::uint32_t At(const unsigned char* row, int x) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
}

// A pixel as 0xAARRGGBB with its colour un-premultiplied, so that two pixels
// look the same exactly when these values are equal. Fully transparent
// pixels are 0 whatever their colour bits; RGB24 pixels are opaque.
inline std::uint32_t Straight(std::uint32_t v, bool alpha) {
    if (!alpha) return 0xFF000000u | (v & 0xFFFFFFu);
    const std::uint32_t a = v >> 24;
    if (a == 255) return v;
    if (a == 0) return 0;
    auto channel = [a](std::uint32_t c) { return (c * 255 + a / 2) / a; };
    return (a << 24) | (channel((v >> 16) & 0xFF) << 16) | (channel((v >> 8) & 0xFF) << 8) | channel(v & 0xFF);
}

}  // namespace plat::pixels
