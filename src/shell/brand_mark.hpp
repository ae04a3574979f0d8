#pragma once

// The brand mark drawn in code: a rounded square in #21b888 holding three white bars with
// rounded ends on a common baseline (short, tallest, middle). The window icon is computed
// at compile time from it; the packaging icons come from the same drawing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brindlecast {

namespace brand_mark_detail {

// The mark is laid out on a 26-unit square, the size the page draws it at.
constexpr double units = 26;

struct RoundedBox {
    double left, top, right, bottom, radius;

    constexpr bool contains(double x, double y) const
    {
        if (x < left || x > right || y < top || y > bottom)
            return false;
        double nearest_x = x < left + radius ? left + radius : x > right - radius ? right - radius : x;
        double nearest_y = y < top + radius ? top + radius : y > bottom - radius ? bottom - radius : y;
        double dx = x - nearest_x;
        double dy = y - nearest_y;
        return dx * dx + dy * dy <= radius * radius;
    }
};

constexpr RoundedBox square { 0, 0, units, units, 8 };
// Bars 4 wide and 2 apart inside a 5-unit padding, standing on the padding's bottom edge.
constexpr RoundedBox bars[] = {
    { 5, 21 - 7, 9, 21, 2 },
    { 11, 21 - 15, 15, 21, 2 },
    { 17, 21 - 11, 21, 21, 2 },
};

constexpr bool on_bar(double x, double y)
{
    for (auto& bar : bars) {
        if (bar.contains(x, y))
            return true;
    }
    return false;
}

} // namespace brand_mark_detail

// Writes size × size straight (not premultiplied) RGBA pixels, 4 bytes each, row by row.
// Edges are smoothed by sampling each pixel on a 4 × 4 grid.
constexpr void draw_brand_mark(int size, std::span<std::uint8_t> rgba)
{
    using namespace brand_mark_detail;
    constexpr int grid = 4;
    constexpr double green[] = { 0x21, 0xb8, 0x88 };
    double scale = units / size;
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            int inside = 0;
            int white = 0;
            for (int sample = 0; sample < grid * grid; ++sample) {
                double x = (column + (sample % grid + 0.5) / grid) * scale;
                double y = (row + (sample / grid + 0.5) / grid) * scale;
                if (!square.contains(x, y))
                    continue;
                ++inside;
                if (on_bar(x, y))
                    ++white;
            }
            auto* pixel = &rgba[(static_cast<std::size_t>(row) * size + column) * 4];
            for (int channel = 0; channel < 3; ++channel) {
                double value = inside == 0 ? 0 : (green[channel] * (inside - white) + 255.0 * white) / inside;
                pixel[channel] = static_cast<std::uint8_t>(value + 0.5);
            }
            pixel[3] = static_cast<std::uint8_t>(255.0 * inside / (grid * grid) + 0.5);
        }
    }
}

template <int Size>
constexpr std::array<std::uint8_t, Size * Size * 4> brand_mark_pixels()
{
    std::array<std::uint8_t, Size * Size * 4> rgba {};
    draw_brand_mark(Size, rgba);
    return rgba;
}

// The window icon: 32 × 32 RGBA, 4,096 bytes, computed by the compiler.
inline constexpr auto window_icon = brand_mark_pixels<32>();

} // namespace brindlecast
