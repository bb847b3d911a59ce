#include "app/cli/builtin_picture.h"

#include <algorithm>
#include <cmath>

namespace tessaly::cli {

namespace {

struct Rgb {
    float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb rgb8(int r, int g, int b) { return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f}; }
// Distance from p to the segment a-b.
float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay;
    float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

constexpr float kHorizon = 0.60f;   // scene units below the top edge
constexpr float kPi = 3.14159265f;

// The scene at one point. x runs right from the horizontal centre and y down
// from the top edge, both in units of the picture height; `line` is the
// width of a fine line in the same units (about one pixel).
Rgb scene(float x, float y, float line) {
    const Rgb horizonGlow = rgb8(250, 176, 112);
    Rgb c;
    if (y < kHorizon) {
        // Sky: deep blue at the top to a warm glow at the horizon.
        c = mix(rgb8(18, 36, 108), horizonGlow, std::pow(y / kHorizon, 1.6f));
        // Sun with soft glow and three thin rings.
        float ds = std::hypot(x - 0.30f, y - 0.34f);
        c = mix(c, rgb8(255, 236, 160), 0.5f * std::exp(-ds * 9.0f));
        if (ds < 0.085f) c = mix(rgb8(255, 248, 200), rgb8(255, 170, 60), ds / 0.085f);
        for (float ring : {0.10f, 0.115f, 0.13f})
            if (std::fabs(ds - ring) < line * 0.6f) c = mix(c, rgb8(255, 220, 130), 0.8f);
    } else {
        // Floor of tiles seen in perspective, fading into haze at the horizon.
        float depth = 0.25f / (y - kHorizon);
        float u = x * depth * 4.0f, v = depth * 2.0f;
        int check = (static_cast<int>(std::floor(u)) + static_cast<int>(std::floor(v))) & 1;
        Rgb tile = check ? rgb8(232, 224, 204) : rgb8(32, 146, 160);
        if (static_cast<int>(std::floor(u * 0.25f)) % 3 == 0 && check == 0) tile = rgb8(214, 70, 80);
        float gu = std::fabs(u - std::round(u)), gv = std::fabs(v - std::round(v));
        float grout = line * depth * 4.0f;   // one pixel measured in tile units
        if (gu < grout || gv < grout * 0.5f) tile = mix(tile, rgb8(30, 30, 40), 0.7f);
        c = mix(horizonGlow, tile, 1.0f - std::exp(-(y - kHorizon) * 14.0f));
    }

    // Two mountain ridges and a line of hills, nearest last.
    float far = kHorizon - 0.16f - 0.05f * std::sin(x * 6.0f + 1.3f) - 0.025f * std::sin(x * 17.0f + 0.4f);
    if (y > far && y < kHorizon) c = mix(rgb8(104, 90, 160), horizonGlow, 0.35f * (1.0f - (y - far) / 0.2f));
    float snowLine = 0.43f + 0.008f * std::sin(x * 40.0f);   // caps on the peaks that rise above it
    if (y > far && y < snowLine) c = rgb8(240, 240, 250);
    float hills = kHorizon - 0.05f - 0.03f * std::sin(x * 4.0f + 2.0f) - 0.012f * std::sin(x * 23.0f);
    if (y > hills && y < kHorizon + 0.005f) {
        c = rgb8(58, 120, 72);
        // Fine hatching across the hills: thin lines one pixel wide.
        float hatch = (x + y * 0.6f) * 90.0f;
        if (std::fabs(hatch - std::round(hatch)) < line * 45.0f) c = rgb8(140, 190, 90);
    }

    // Telegraph wires sagging across the sky.
    for (int w = 0; w < 2; ++w) {
        float wy = 0.10f + 0.045f * static_cast<float>(w) + 0.05f * x * x;
        if (y < kHorizon && std::fabs(y - wy) < line * 0.55f) c = rgb8(20, 20, 30);
    }

    // Balloons on strings, each with a highlight.
    struct Balloon {
        float x, y, r;
        Rgb colour;
    };
    const Balloon balloons[] = {{-0.30f, 0.20f, 0.050f, rgb8(230, 40, 50)},
                                {-0.12f, 0.30f, 0.038f, rgb8(250, 210, 30)},
                                {0.55f, 0.16f, 0.045f, rgb8(40, 200, 230)},
                                {0.70f, 0.30f, 0.032f, rgb8(210, 60, 200)},
                                {0.08f, 0.12f, 0.028f, rgb8(90, 220, 80)}};
    for (const Balloon& b : balloons) {
        if (segmentDistance(x, y, b.x, b.y + b.r, b.x + 0.01f, b.y + b.r + 0.12f) < line * 0.5f)
            c = rgb8(230, 230, 230);
        float d = std::hypot((x - b.x) / 0.9f, y - b.y);
        if (d < b.r) {
            float shade = 1.0f - 0.35f * d / b.r;
            c = {b.colour.r * shade, b.colour.g * shade, b.colour.b * shade};
            if (std::hypot(x - b.x + b.r * 0.35f, y - b.y + b.r * 0.35f) < b.r * 0.22f)
                c = mix(c, rgb8(255, 255, 255), 0.8f);
        }
    }

    // A tower on the left with rainbow stripes and a grid of windows.
    if (x > -0.80f && x < -0.56f && y > 0.18f && y < 0.74f) {
        const Rgb stripes[] = {rgb8(228, 38, 38),  rgb8(245, 140, 30), rgb8(250, 225, 40), rgb8(60, 180, 70),
                               rgb8(40, 120, 220), rgb8(90, 60, 170),  rgb8(200, 60, 170)};
        int s = std::clamp(static_cast<int>((x + 0.80f) / 0.24f * 7.0f), 0, 6);
        c = stripes[s];
        float wx = (x + 0.80f) / 0.04f, wy = (y - 0.18f) / 0.05f;
        float fx = wx - std::floor(wx), fy = wy - std::floor(wy);
        if (fx > 0.3f && fx < 0.7f && fy > 0.25f && fy < 0.75f) c = mix(c, rgb8(20, 24, 40), 0.75f);
        if (std::fabs(fy - 0.5f) < line / 0.05f * 0.5f) c = rgb8(255, 255, 255);
    }
    if (x > -0.82f && x < -0.54f && y > 0.15f && y < 0.18f) c = rgb8(60, 50, 60);

    // A ringed target on the right, with thin spokes over its rings.
    float dt = std::hypot(x - 0.58f, y - 0.70f);
    if (dt < 0.13f) {
        const Rgb rings[] = {rgb8(250, 250, 250), rgb8(230, 30, 40), rgb8(20, 20, 20), rgb8(40, 110, 230),
                             rgb8(250, 210, 20)};
        c = rings[std::clamp(static_cast<int>(dt / 0.026f), 0, 4)];
        float angle = std::atan2(y - 0.70f, x - 0.58f) / (2.0f * kPi) * 24.0f;
        if (std::fabs(angle - std::round(angle)) * dt * 2.0f * kPi / 24.0f < line * 0.5f && dt > 0.02f)
            c = rgb8(255, 255, 255);
    }
    // A fence of thin posts along the near side of the hills.
    if (y > kHorizon + 0.01f && y < kHorizon + 0.05f && x > -0.5f && x < 0.4f) {
        float post = x * 60.0f;
        if (std::fabs(post - std::round(post)) < line * 30.0f) c = rgb8(70, 46, 30);
    }
    if (std::fabs(y - (kHorizon + 0.02f)) < line * 0.5f && x > -0.5f && x < 0.4f) c = rgb8(70, 46, 30);
    return c;
}

}  // namespace

Image builtinPicture(int width, int height) {
    Image image = makeImage(width, height);
    const float h = static_cast<float>(height);
    const float line = 1.0f / h;
    // Four samples per pixel on a rotated grid smooth the edges and thin lines.
    const float offsets[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.625f, 0.875f}, {0.125f, 0.625f}};
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) {
            Rgb sum{0.0f, 0.0f, 0.0f};
            for (const auto& o : offsets) {
                float x = (static_cast<float>(px) + o[0] - 0.5f * static_cast<float>(width)) / h;
                float y = (static_cast<float>(py) + o[1]) / h;
                Rgb s = scene(x, y, line);
                sum = {sum.r + s.r, sum.g + s.g, sum.b + s.b};
            }
            uint16_t* d = &image.pixels[(static_cast<size_t>(py) * width + px) * 4];
            const float channels[3] = {sum.r, sum.g, sum.b};
            for (int c = 0; c < 3; ++c)
                d[c] = from8(static_cast<uint8_t>(std::clamp(channels[c] * 0.25f * 255.0f + 0.5f, 0.0f, 255.0f)));
            d[3] = 65535;
        }
    return image;
}

}  // namespace tessaly::cli
