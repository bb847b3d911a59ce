// Test scenes: spheres, merged blobs, Lumbrey's default records, a picture.
#include "vitrane/tools/water_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vitrane::scene {

// Face indices from other are shifted by base, this mesh's vertex count taken before the insert.
// For example, with 30 vertices already present, other's face (0,1,2) becomes (30,31,32).
void Mesh::append(const Mesh& other) {
    const int32_t base = static_cast<int32_t>(vertices.size());
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    for (SceneFace f : other.faces) {
        f.vertexA += base, f.vertexB += base, f.vertexC += base;
        faces.push_back(f);
    }
}

namespace {

// The vertex is value-initialised, so every field not set here is zero, and hasNormal marks the
// given normal as present.
SceneVertex vertex(float x, float y, float z, float nx, float ny, float nz) {
    SceneVertex v{};
    v.x = x, v.y = y, v.z = z;
    v.hasNormal = 1;
    v.nx = nx, v.ny = ny, v.nz = nz;
    return v;
}

// Each call pushes three new vertices and shares none, so a mesh built only this way holds exactly
// three vertices per face. The face indexes i, i+1 and i+2.
void addTriangle(Mesh& m, const SceneVertex& a, const SceneVertex& b, const SceneVertex& c) {
    const int32_t i = static_cast<int32_t>(m.vertices.size());
    m.vertices.push_back(a);
    m.vertices.push_back(b);
    m.vertices.push_back(c);
    SceneFace f{};
    f.vertexA = i, f.vertexB = i + 1, f.vertexC = i + 2;
    m.faces.push_back(f);
}

}  // namespace

// Builds latitude bands with theta running from 0 to pi, cut into longitude segments. Positions
// use the unit direction times radius, while normals use the same direction times normalScale.
Mesh sphere(float cx, float cy, float cz, float radius, int rings, int segments, float normalScale) {
    Mesh m;
    auto point = [&](int ring, int seg) {
        // When seg equals segments, phi is 2*pi, which closes the band onto the seg 0 column.
        const float theta = 3.141592f * static_cast<float>(ring) / static_cast<float>(rings);
        const float phi = 2.0f * 3.141592f * static_cast<float>(seg) / static_cast<float>(segments);
        const float nx = std::sin(theta) * std::cos(phi), ny = std::sin(theta) * std::sin(phi), nz = std::cos(theta);
        return vertex(cx + radius * nx, cy + radius * ny, cz + radius * nz, nx * normalScale, ny * normalScale,
                      nz * normalScale);
    };
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            // a-b-c-d is one quad of the band. In the first band a and d both sit at the theta 0
            // pole, and in the last band b and c both sit at theta pi, so those triangles would be
            // degenerate and are skipped. For example, rings 2 and segments 4 give 4+4 = 8 faces,
            // which is segments*(2*rings-2).
            const SceneVertex a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1), d = point(r, s + 1);
            if (r != 0) addTriangle(m, a, b, d);
            if (r != rings - 1) addTriangle(m, b, c, d);
        }
    return m;
}

namespace {

// One blob: a centre and the radius at which a lone charge's field reaches 1.
struct Charge {
    float x, y, z, r;
};
// Water resting on a surface: a puddle of three merged drops, a merging
// pair, and a few loose drops of different sizes.
constexpr Charge kCharges[] = {
    {-1.0f, 0.0f, 0.0f, 1.25f}, {0.7f, 0.4f, 0.0f, 1.2f},   {0.0f, -1.1f, 0.0f, 1.0f},
    {3.7f, 1.5f, 0.2f, 0.85f},  {-4.0f, 1.7f, 0.2f, 0.75f}, {3.1f, -2.3f, 0.0f, 0.65f},
    {4.2f, -2.8f, 0.0f, 0.55f}, {-3.5f, -2.2f, 0.3f, 0.5f}, {1.0f, 2.8f, 0.3f, 0.45f},
};

float field(float x, float y, float z) {
    float f = 0.0f;
    for (const Charge& c : kCharges) {
        const float dx = x - c.x, dy = y - c.y, dz = z - c.z;
        f += c.r * c.r / (dx * dx + dy * dy + dz * dz + 1e-6f);
    }
    return f;
}

// Points away from the charges: minus the field's gradient.
void outward(float x, float y, float z, float n[3]) {
    n[0] = n[1] = n[2] = 0.0f;
    for (const Charge& c : kCharges) {
        const float dx = x - c.x, dy = y - c.y, dz = z - c.z;
        const float d2 = dx * dx + dy * dy + dz * dz + 1e-6f;
        // The derivative of r*r/d2 is -2*r*r*delta/d2*d2, so adding +k*delta gives minus the
        // gradient. The result is not normalised, and its length varies with position.
        const float k = 2.0f * c.r * c.r / (d2 * d2);
        n[0] += k * dx, n[1] += k * dy, n[2] += k * dz;
    }
}

}  // namespace

// Factor applied to rasteriser-space z; normals take its inverse.
constexpr float kFlatten = 0.6f;

// Samples field on a lattice over a fixed box with spacing h = 12/cells, then extracts the iso 1
// surface by marching tetrahedra. For example, cells 30 gives h = 0.4 and a 31 x 24 x 15 lattice.
Mesh blobs(float pixelScale, int cells, float tiltRadians) {
    const float x0 = -6.0f, x1 = 6.0f, y0 = -4.5f, y1 = 4.5f, z0 = -2.0f, z1 = 3.5f;
    const float h = (x1 - x0) / static_cast<float>(cells);
    // The +2 makes the lattice reach at least y1 and z1 after the int truncation, so rows may run
    // slightly past them.
    const int nx = cells + 1, ny = static_cast<int>((y1 - y0) / h) + 2, nz = static_cast<int>((z1 - z0) / h) + 2;
    std::vector<float> values(static_cast<size_t>(nx) * static_cast<size_t>(ny) * static_cast<size_t>(nz));
    // x varies fastest, then y, then z; pos below inverts this layout.
    auto idx = [&](int i, int j, int k) { return (static_cast<size_t>(k) * static_cast<size_t>(ny) + static_cast<size_t>(j)) * static_cast<size_t>(nx) + static_cast<size_t>(i); };
    auto pos = [&](size_t g, float p[3]) {
        const size_t i = g % static_cast<size_t>(nx), j = (g / static_cast<size_t>(nx)) % static_cast<size_t>(ny),
                     k = g / (static_cast<size_t>(nx) * static_cast<size_t>(ny));
        p[0] = x0 + h * static_cast<float>(i), p[1] = y0 + h * static_cast<float>(j), p[2] = z0 + h * static_cast<float>(k);
    };
    for (size_t g = 0; g < values.size(); ++g) {
        float p[3];
        pos(g, p);
        values[g] = field(p[0], p[1], p[2]);
    }
    // A lattice point counts as inside when its value is strictly above iso.
    const float iso = 1.0f, c = std::cos(tiltRadians), s = std::sin(tiltRadians);
    // World -> the rasteriser's space: scaled, y mirrored, tilted about x.
    // Normals are tilted only (the mirror is not applied to them).
    auto emit = [&](const float p[3]) {
        // The normal is taken at the unscaled world point, before any transform.
        float n[3];
        outward(p[0], p[1], p[2], n);
        const float x = pixelScale * p[0], y = -pixelScale * p[1], z = pixelScale * p[2];
        // Drops are flatter than spheres: z squashed, the normal's z
        // stretched by the inverse.
        const float zs = z * kFlatten, nzs = n[2] / kFlatten;
        // Rotation about x: y' = y*c - z*s and z' = y*s + z*c, applied alike to position and
        // normal.
        return vertex(x, y * c - zs * s, y * s + zs * c, n[0], n[1] * c - nzs * s, n[1] * s + nzs * c);
    };
    // The crossing on the lattice edge a-b, computed from the lower index so
    // that every tetrahedron sharing the edge gets the same point.
    auto crossing = [&](size_t a, size_t b, float p[3]) {
        // Ordering the pair makes t and the interpolation identical from any tetrahedron. One end
        // is above iso and the other is not, so the denominator is nonzero; for example, values
        // 0.8 and 1.3 give t = 0.2/0.5 = 0.4.
        if (a > b) std::swap(a, b);
        float pa[3], pb[3];
        pos(a, pa);
        pos(b, pb);
        const float t = (iso - values[a]) / (values[b] - values[a]);
        for (int k = 0; k < 3; ++k) p[k] = pa[k] + (pb[k] - pa[k]) * t;
    };
    // Corner bit 0 is +x, bit 1 is +y and bit 2 is +z. Every tetrahedron shares the diagonal from
    // corner 0 to corner 7 and takes one step of the ring 1,3,2,6,4,5.
    static constexpr int kTets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    Mesh m;
    auto triangle = [&](float a[3], float b[3], float cc[3]) {
        // Wind so that the face normal agrees with the outward field normal.
        const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {cc[0] - a[0], cc[1] - a[1], cc[2] - a[2]};
        // g is the face normal from the cross product e1 x e2. Swapping the b and cc pointers
        // reverses the winding when g opposes the field's outward direction at the centroid.
        const float g[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        float n[3];
        outward((a[0] + b[0] + cc[0]) / 3.0f, (a[1] + b[1] + cc[1]) / 3.0f, (a[2] + b[2] + cc[2]) / 3.0f, n);
        if (g[0] * n[0] + g[1] * n[1] + g[2] * n[2] < 0.0f) std::swap(b, cc);
        addTriangle(m, emit(a), emit(b), emit(cc));
    };
    for (int k = 0; k + 1 < nz; ++k)
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i) {
                size_t corner[8];
                // Bits of q pick the cube corner in the same order as kTets expects.
                for (int q = 0; q < 8; ++q) corner[q] = idx(i + (q & 1), j + ((q >> 1) & 1), k + ((q >> 2) & 1));
                for (const auto& tet : kTets) {
                    size_t in[4], out[4];
                    int ni = 0, no = 0;
                    // A value equal to iso is sorted as outside.
                    for (int q : tet) (values[corner[q]] > iso ? in[ni++] : out[no++]) = corner[q];
                    float a[3], b[3], cc[3], d[3];
                    // One corner separated from three gives a single triangle on the three edges
                    // leaving it; zero or four inside gives no surface.
                    if (ni == 1 || ni == 3) {
                        const size_t lone = ni == 1 ? in[0] : out[0];
                        const size_t* others = ni == 1 ? out : in;
                        crossing(lone, others[0], a);
                        crossing(lone, others[1], b);
                        crossing(lone, others[2], cc);
                        triangle(a, b, cc);
                    } else if (ni == 2) {
                        // Two in and two out gives a quadrilateral whose corners, in this order,
                        // form a cycle around it. It is split along the a-cc diagonal.
                        crossing(in[0], out[0], a);
                        crossing(in[0], out[1], b);
                        crossing(in[1], out[1], cc);
                        crossing(in[1], out[0], d);
                        triangle(a, b, cc);
                        triangle(a, cc, d);
                    }
                }
            }
    return m;
}

// Fills one material, one light and the glass record with fixed values. Map slot 3 is attached
// only for a non-null texture, and it stores the pointer, so the texture must outlive the records.
Records lumbreyRecords(const void* texture, int32_t width, int32_t height, bool deep) {
    Records r;
    std::strcpy(r.material.name, "Matr#1");
    for (int k = 0; k < 3; ++k) {
        // 128/255 is about 0.502.
        r.material.ambient[k] = 128.0f / 255.0f;
        r.material.diffuse[k] = 128.0f / 255.0f;
        r.material.specular[k] = 1.0f;
    }
    r.material.shininess = 3.5f;
    r.material.shineStrength = 5.0f;
    r.material.transparency = 0.0f;
    r.material.selfIllumination = 0.65f;
    // All slots start absent, so only slot 3 can be present.
    for (MapImage& m : r.maps) m.present = 0;
    if (texture != nullptr) {
        std::strcpy(r.material.map3Name, "Reflect");
        r.material.map3Amount = 0.25f;
        r.material.map3Scale[0] = r.material.map3Scale[1] = 1.0f;
        r.material.map3Offset[0] = r.material.map3Offset[1] = 0.0f;
        r.maps[3].present = 1;
        r.maps[3].width = width;
        r.maps[3].height = height;
        r.maps[3].pixels = texture;
        r.maps[3].deep = deep ? 1 : 0;
    }
    std::strcpy(r.light.name, "LightOne");
    // Puts the light on a sphere of radius 2000 at azimuth u = -44 degrees and elevation v = -55
    // degrees. That gives about x = 825, y = -797 and z = -1638.
    const float u = -44.0f * 3.141592f / 180.0f, v = -55.0f * 3.141592f / 180.0f;
    r.light.position[0] = std::cos(u) * std::cos(v) * 2000.0f;
    r.light.position[1] = std::sin(u) * std::cos(v) * 2000.0f;
    r.light.position[2] = std::sin(v) * 2000.0f;
    r.light.color[0] = r.light.color[1] = r.light.color[2] = 1.0f;
    r.light.intensity = 1.0f;
    r.glass.glassOn = 1;
    r.glass.opticalCoefficient = 5.0f;
    r.glass.refraction = -5.0f;
    r.glass.aberration = 20.0f;
    return r;
}

namespace {

// Mixes the cell coordinates with unsigned wraparound multiplies. It keeps 16 bits, giving a value
// from 0 to 1 inclusive.
float hash2(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}
// Value noise: hashed values at the four cell corners are blended, and it equals hash2 at integer
// points. Its output stays within 0..1.
float noise(float x, float y) {
    const float fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    // The smoothstep weights 3t^2-2t^3 have zero slope at cell edges, so no creases show along
    // integer lines.
    tx = tx * tx * (3 - 2 * tx), ty = ty * ty * (3 - 2 * ty);
    const float a = hash2(ix, iy), b = hash2(ix + 1, iy), c = hash2(ix, iy + 1), d = hash2(ix + 1, iy + 1);
    // Expanded bilinear blend of a, b, c and d.
    return a + (b - a) * tx + (c - a) * ty + (a - b - c + d) * tx * ty;
}
float mixf(float a, float b, float t) { return a + (b - a) * t; }

}  // namespace

// Produces opaque RGBA rows, four bytes per pixel. Sky, hills or floor are chosen by v, then
// signboards and poles are painted over them.
std::vector<uint8_t> photo(int width, int height) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // u, v: 0..1 across the frame; the picture is laid out in
            // frame-relative units so every size looks the same.
            const float u = (static_cast<float>(x) + 0.5f) / W, v = (static_cast<float>(y) + 0.5f) / H;
            // du is scaled by aspect so that the sun stays round on non-square frames.
            const float aspect = W / H;
            float r, g, b;
            const float horizon = 0.52f;
            // The hill line wanders between about 0.34 and 0.52, so at some u the hill band above
            // the horizon is empty.
            const float hill = horizon - 0.08f - 0.05f * std::sin(u * 7.0f + 1.0f) - 0.03f * std::sin(u * 17.0f) -
                               0.02f * noise(u * 30.0f, 3.0f);
            if (v < hill) {
                // Sky: deep blue to warm haze, a sun, soft clouds.
                const float t = v / hill;
                r = mixf(0.10f, 0.98f, t * t), g = mixf(0.30f, 0.72f, t), b = mixf(0.75f, 0.55f, t);
                const float du = (u - 0.72f) * aspect, dv = v - 0.22f, d = std::sqrt(du * du + dv * dv);
                // sun is 1 within d 0.055 and fades to 0 at 0.06; for example, d 0.0575 gives 0.5.
                const float sun = std::clamp((0.06f - d) * 200.0f, 0.0f, 1.0f), glow = std::exp(-d * 9.0f) * 0.5f;
                r = std::min(1.0f, r + sun + glow), g = std::min(1.0f, g + sun * 0.95f + glow * 0.8f), b = std::min(1.0f, b + sun * 0.7f + glow * 0.3f);
                const float cloud = std::clamp(noise(u * 9.0f, v * 22.0f) * 0.7f + noise(u * 23.0f, v * 50.0f) * 0.3f - 0.55f, 0.0f, 1.0f) * 2.0f;
                r = mixf(r, 1.0f, cloud * 0.8f), g = mixf(g, 0.97f, cloud * 0.8f), b = mixf(b, 0.95f, cloud * 0.8f);
            } else if (v < horizon) {
                // Hills with trees.
                const float tree = noise(u * 160.0f, v * 80.0f);
                r = 0.12f + 0.15f * tree, g = 0.38f + 0.25f * tree - (v - hill) * 1.2f, b = 0.12f + 0.08f * tree;
            } else {
                // Tiled floor in perspective, with a road of stripes.
                const float depth = (v - horizon) / (1.0f - horizon);
                // zf runs from 20 at the horizon (depth 0) to about 0.95 at the bottom. Tiles are
                // 0.5 units wide, so they shrink toward the horizon.
                const float zf = 1.0f / (depth + 0.05f);
                const float fx = (u - 0.5f) * zf * 2.0f, fz = zf;
                const int cx = static_cast<int>(std::floor(fx * 2.0f)), cz = static_cast<int>(std::floor(fz * 2.0f));
                const bool dark = ((cx + cz) & 1) != 0;
                const float hue = hash2(cx, cz);
                r = dark ? 0.15f + 0.7f * hue : 0.92f, g = dark ? 0.25f + 0.5f * (1 - hue) : 0.9f, b = dark ? 0.55f * hue + 0.2f : 0.82f;
                // The road covers |fx| < 0.6. Stripes run down its centre and alternate every half
                // unit of fz.
                if (std::fabs(fx) < 0.6f) {  // the road
                    const bool stripe = std::fabs(fx) < 0.06f && std::fmod(fz * 2.0f, 1.0f) < 0.5f;
                    r = stripe ? 1.0f : 0.25f, g = stripe ? 0.85f : 0.25f, b = stripe ? 0.1f : 0.28f;
                }
                // Fog weight is 0.5 at the horizon and fades with depth.
                const float fog = std::exp(-depth * 6.0f) * 0.5f;
                r = mixf(r, 0.9f, fog), g = mixf(g, 0.8f, fog), b = mixf(b, 0.7f, fog);
            }
            // Two signboards with rows of text-like marks.
            for (int sign = 0; sign < 2; ++sign) {
                // Sign 0 covers u 0.06..0.34 and v 0.30..0.50; sign 1 covers u 0.60..0.88 and v
                // 0.58..0.78.
                const float sx0 = sign == 0 ? 0.06f : 0.60f, sy0 = sign == 0 ? 0.30f : 0.58f;
                const float sw = 0.28f, sh = 0.2f;
                if (u > sx0 && u < sx0 + sw && v > sy0 && v < sy0 + sh) {
                    const float lu = (u - sx0) / sw, lv = (v - sy0) / sh;
                    r = sign == 0 ? 0.95f : 0.1f, g = sign == 0 ? 0.92f : 0.45f, b = sign == 0 ? 0.85f : 0.2f;
                    const int line = static_cast<int>(lv * 6.0f);
                    const float inLine = lv * 6.0f - static_cast<float>(line);
                    const int glyph = static_cast<int>(lu * 22.0f);
                    const float gx = lu * 22.0f - static_cast<float>(glyph);
                    // A hash drops some glyphs. Each kept glyph has a left stroke, plus top and
                    // bottom bars or a fill chosen by a second hash.
                    const bool mark = line >= 1 && line <= 4 && lu > 0.06f && lu < 0.94f && inLine > 0.2f && inLine < 0.8f &&
                                      hash2(glyph, line + sign * 10) > 0.18f &&
                                      (gx < 0.22f || (gx < 0.75f && (inLine < 0.32f || inLine > 0.68f || hash2(glyph * 3, line) > 0.5f)));
                    if (mark) r = sign == 0 ? 0.1f : 1.0f, g = sign == 0 ? 0.1f : 1.0f, b = sign == 0 ? 0.15f : 1.0f;
                    if (line == 0 && inLine > 0.25f && lu > 0.06f && lu < 0.5f) r = 0.85f, g = 0.1f, b = 0.1f;  // a red title bar
                }
            }
            // Coloured poles.
            for (int p = 0; p < 5; ++p) {
                // Five poles, at u 0.42, 0.465 ... 0.60, each 0.012 wide. They are painted last,
                // so they cover the signs where they overlap.
                const float pu = 0.42f + 0.045f * static_cast<float>(p);
                if (std::fabs(u - pu) < 0.006f && v > 0.35f && v < 0.8f) {
                    const float hues[5][3] = {{0.9f, 0.1f, 0.1f}, {1.0f, 0.6f, 0.0f}, {0.1f, 0.7f, 0.2f}, {0.1f, 0.3f, 0.9f}, {0.6f, 0.1f, 0.8f}};
                    r = hues[p][0], g = hues[p][1], b = hues[p][2];
                }
            }
            uint8_t* o = &px[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            // Adding 0.5 rounds to the nearest byte after clamping.
            o[0] = static_cast<uint8_t>(std::clamp(r, 0.0f, 1.0f) * 255.0f + 0.5f);
            o[1] = static_cast<uint8_t>(std::clamp(g, 0.0f, 1.0f) * 255.0f + 0.5f);
            o[2] = static_cast<uint8_t>(std::clamp(b, 0.0f, 1.0f) * 255.0f + 0.5f);
            o[3] = 255;
        }
    return px;
}

std::vector<uint8_t> toTexture(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out(rgba);
    // Swaps bytes 0 and 2 of every whole four-byte pixel, turning RGBA into BGRA while alpha stays
    // in place.
    for (size_t i = 0; i + 3 < out.size(); i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

std::vector<uint16_t> toDeep(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<uint16_t>((static_cast<uint32_t>(bytes[i]) * 32768u + 127u) / 255u);
    return out;
}

}  // namespace vitrane::scene
