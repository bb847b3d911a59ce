/*
 * Turns the host's parameters into the frame's values and into the process-wide drop, vessel and
 * unit-scale settings, and carries the water from drops to surface: per-drop field charges, the
 * surface polygonised and pressed into the vessel, its view turn, and the Scheme view's drop dots.
 * The render calls paramsAreUsable before any reader here, since each reader indexes params
 * without checks. fillWaterSettings must run before the simulation step and before
 * trianglesToMesh, which read dropSettings, volumeCylinder and unitScale. chargeDrops fills the
 * lattice that extractSurface then polygonises.
 */
#include "effects/lumbrey/water.h"

#include <algorithm>
#include <cmath>

#include "common/render/overlay.h"
#include "common/surface/marching_cubes.h"
#include "effects/lumbrey/lumbrey.h"

namespace tessaly::lumbrey {
namespace {

// Both readers expect params[index] to be of the kind setup registered (slider or angle), which
// paramsAreUsable has checked.
float fixed(PF_ParamDef* const params[], int index) { return render::fixedToFloat(params[index]->u.fs.value); }
float angleDegrees(PF_ParamDef* const params[], int index) { return render::fixedToFloat(params[index]->u.ad.value); }

// Degrees to radians with 3.141592, deliberately not a longer pi: the
// framing and the launch direction have always been computed with it.
float radians(float degrees) { return degrees * 3.141592f / 180.0f; }

// trunc(v) as a pixel index below `limit`, or -1 when v is outside
// (-1, limit) or NaN; checking first keeps the conversion defined.
int32_t pixelIndex(float v, int32_t limit) {
    // Written as negated comparisons so that NaN fails both tests; v = -0.5 passes and truncates
    // to 0, while v = -1 returns -1.
    if (!(v > -1.0f) || !(v < static_cast<float>(limit))) return -1;
    return static_cast<int32_t>(v);
}

}  // namespace

bool paramsAreUsable(PF_ParamDef* const params[]) {
    if (params == nullptr || params[0] == nullptr) return false;
    const auto rows = parameterRows();
    // params[0] is the input layer, so params[i] is checked against rows[i - 1].
    for (int i = 1; i < kParamCount; ++i) {
        if (params[i] == nullptr) return false;
        const PF_ParamType kind = rows[static_cast<std::size_t>(i - 1)].kind;
        // Groups and the panel carry no value; everything else must be what setup registered.
        if (kind == PF_Param_GROUP_START || kind == PF_Param_GROUP_END || kind == PF_Param_NO_DATA) continue;
        if (params[i]->param_type != kind) return false;
    }
    // Mode and mesh size index later work directly (drawing mode, lattice size), so their ranges
    // are refused here rather than clamped.
    const int32_t mode = params[kRenderingMode]->u.pd.value;
    const int32_t meshSize = params[kMeshSize]->u.sd.value;
    return mode >= 1 && mode <= 4 && meshSize >= 1 && meshSize <= kMaxCellsPerAxis;
}

FrameValues readFrameValues(PF_ParamDef* const params[], int32_t width, int32_t height, int32_t layerWidth) {
    FrameValues values{};
    values.rho = render::resolutionFactor(width, layerWidth);
    // Popup values 1..4 become 0..3.
    values.mode = params[kRenderingMode]->u.pd.value - 1;
    values.meshSize = params[kMeshSize]->u.sd.value;
    View& view = values.view;
    view.width = width;
    view.height = height;
    // Pixels per world unit are a tenth of the smaller side: a 1920 x 1080 frame gives 108.
    view.worldScale = std::min(0.1f * static_cast<float>(width), 0.1f * static_cast<float>(height));
    // Rotation X is offset by -90 degrees and Rotation Z by +180; the default X of -25 gives -115
    // degrees, about -2.007 radians.
    view.ax = radians(fixed(params, kRotationX) - 90.0f);
    view.ay = radians(angleDegrees(params, kRotationY));
    view.az = radians(fixed(params, kRotationZ) + 180.0f);
    // Scale is a percentage: the default 104 gives 1.04.
    view.scale = fixed(params, kScale) / 100.0f;
    values.cut = params[kCutAlpha]->u.bd.value != 0;
    return values;
}

void fillWaterSettings(PF_ParamDef* const params[], const View& view) {
    const float s = view.worldScale;
    DropSettings& d = dropSettings;
    // A positive offset moves the emitter towards negative x; the offset is
    // a share of the frame's width, turned into world units. An empty frame
    // (s = 0) keeps the emitter on the axis rather than at infinity.
    const float emitterX = s > 0.0f ? -static_cast<float>(view.width) * fixed(params, kEmitterXOffset) / 200.0f / s : 0.0f;
    // Example: width 1920, offset 14 and s = 108 give -1920 * 14 / 200 / 108, about -1.244 world
    // units.
    d.emitterCenter = {emitterX, 0.0f, 6.0f};
    d.emitterSpread = fixed(params, kEmitterSize) / 100.0f;
    d.baseRadius = fixed(params, kDropsSize) / 100.0f;
    d.radiusSpread = 0.5f;
    d.baseSpeed = fixed(params, kVelocityInitial) / 10.0f;
    d.speedSpread = fixed(params, kVelocityDispersion) / 100.0f;
    d.velocityChaos = fixed(params, kVelocityChaos) / 100.0f;
    // The direction angle is measured from +y: the default 88 gives 2 degrees, a direction of
    // about (0.9994, 0.0349, 0).
    const float a = radians(90.0f - angleDegrees(params, kVelocityDirection));
    d.direction = {std::cos(a), std::sin(a), 0.0f};
    d.emissionRate = fixed(params, kIntensity);
    d.maxDrops = params[kMaximumDrops]->u.sd.value;
    d.timeScale = fixed(params, kTimeScale) / 100.0f;
    d.bounce = fixed(params, kDropsBounce) / 100.0f;
    // Slide is what bounce leaves of 1; viscosity 2 keeps 0.98 of the speed.
    d.slide = 1.0f - d.bounce;
    d.keepSpeed = 1.0f - fixed(params, kWaterViscosity) / 100.0f;
    // Filling speed 30 becomes 0.003.
    d.fillSpeed = fixed(params, kFillingSpeed) / 10000.0f;

    VolumeCylinder& v = volumeCylinder;
    v.radius = fixed(params, kVolumeRadius);
    v.radiusSq = v.radius * v.radius;
    // The wall's top is fixed at absolute height 5; the default depth -720 puts the floor at -3.6.
    v.rimHeight = 5.0f;
    v.centerX = 0.0f;
    v.centerY = 0.0f;
    v.floorZ = fixed(params, kVolumeDepth) / 200.0f;

    // One uniform scale, so trianglesToMesh maps a world unit to the same pixel count on every
    // axis.
    unitScale = {s, s, s};
}

void fillSceneLight(PF_ParamDef* const params[], SceneLight& light) {
    const render::LightValues values{fixed(params, kLightMultiply), params[kLightColor]->u.cd.value,
                                     angleDegrees(params, kRotateUV), fixed(params, kRotateWV)};
    render::fillLight(light, "LightOne", values);
}

void fillSceneMaterial(PF_ParamDef* const params[], const render::ReflectionTexture& texture, bool deep, float rho,
                       SceneMaterial& material, MapImage (&maps)[4], GlassSettings& glass) {
    const render::MaterialValues values{params[kDiffuse]->u.cd.value,    params[kSpecular]->u.cd.value,
                                        fixed(params, kShininess),       fixed(params, kShineStrength),
                                        fixed(params, kSelfIllumination), fixed(params, kTransparency)};
    render::fillMaterial(material, "Matr#1", values, {texture.present, fixed(params, kReflectionPercent)});
    render::fillMapImages(maps, texture, deep);
    const render::GlassValues glassValues{params[kGlass]->u.bd.value != 0, fixed(params, kOpticalCoefficient),
                                          fixed(params, kRefraction), fixed(params, kAberration)};
    render::fillGlass(glass, glassValues, rho);
}

VesselShape vesselShape(const VolumeCylinder& c) {
    return {c.radius, c.radiusSq, c.rimHeight, c.centerX, c.centerY, c.floorZ};
}

// Solves for the time at which the launch parabola stood h higher than at T, preferring the later
// root t1 when it lies in [0, T], then t2; otherwise, or when that height is never reached (D <
// 0), it falls back to half a simulation step (0.1 * timeScale / 2) before T.
float trailTime(const Drop& drop, float T, float h) {
    const float v = drop.launchVel.z;
    const float halfStepBefore = T - 0.1f * dropSettings.timeScale / 2.0f;
    // Roots of v t - 4.9 t^2 = v T - 4.9 T^2 - h.
    const float b = v * T - 4.9f * (T * T) - h;
    const float D = v * v - 19.6f * b;
    if (D < 0.0f) return halfStepBefore;
    const float root = std::sqrt(D);
    const float t1 = (v + root) / 9.8f;
    if (t1 >= 0.0f && t1 <= T) return t1;
    const float t2 = (v - root) / 9.8f;
    if (t2 >= 0.0f && t2 <= T) return t2;
    return halfStepBefore;
}

DropCharge dropCharge(const Drop& drop, float t) {
    // At t = 100 a drop's radius has grown by 0.1.
    const float r = drop.radius + t / 1000.0f;   // drops grow with simulated time
    const float q = std::sqrt(r);
    const float tailStrength = r / 2.0f;
    const float reach = 6.0f * q;

    // The tail sits on the launch trajectory, one sqrt(r) above the head's height, measured from
    // the drop's launch time.
    const float tau = trailTime(drop, t, -q) - drop.launchTime;
    const Vec3f tail = ballisticPosition(drop.launchPos, drop.launchVel, tau);

    // Only the head fades in; before its birth (age < 0) it is negative.
    const float age = t - drop.birthTime;
    // Example: at age 0.875 the head has half its full strength r.
    const float headStrength = age < 1.75f ? r * age / 1.75f : r;

    return DropCharge{{drop.pos.x, drop.pos.y, drop.pos.z}, headStrength, {tail.x, tail.y, tail.z}, tailStrength,
                      reach};
}

void chargeDrop(FieldLattice& lattice, int32_t meshSize, const Drop& drop, float t) {
    const DropCharge c = dropCharge(drop, t);
    addDropCharges(lattice, meshSize, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1], kBoxHigh[2], c.head,
                   c.s, c.tail, c.sT, c.w);
}

void chargeDrops(FieldLattice& lattice, int32_t meshSize, const Drop* drops, int32_t count, float t,
                 ProgressFn progress, void* context) {
    // The charges go to the lattice a batch at a time; batches in order add
    // exactly what one call per drop would.
    constexpr int32_t kBatch = 1024;
    // The batch lives on the stack; each drop's progress is reported before its charge is
    // computed.
    DropCharge batch[kBatch];
    for (int32_t first = 0; first < count; first += kBatch) {
        const int32_t n = std::min(kBatch, count - first);
        for (int32_t i = 0; i < n; ++i) {
            if (progress != nullptr) progress(context, first + i, count);
            batch[i] = dropCharge(drops[first + i], t);
        }
        addDropChargeList(lattice, meshSize, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1],
                          kBoxHigh[2], batch, n);
    }
}

bool extractSurface(FieldLattice& lattice, const VolumeCylinder& cylinder, render::MeshArrays& mesh) {
    // Any earlier arrays are released first, so a failure below leaves the mesh empty.
    render::releaseMesh(mesh);
    bool ok = true;
    // polygonise reports failure through ok; no list is converted then.
    TriangleNode* list = polygonise(lattice, kIsoLevel, ok);
    if (!ok) return false;
    const VesselShape vessel = vesselShape(cylinder);
    for (TriangleNode* node = list; node != nullptr; node = node->next)
        for (int m = 0; m < 3; ++m) clampToVolume(vessel, node->pos[m], node->normal[m]);
    // The list is freed after conversion whether or not it succeeded.
    ok = trianglesToMesh(mesh.vertexCount, mesh.faceCount, mesh.vertices, mesh.faces, list, lattice.triangleCount);
    freeTriangleList(list);
    return ok;
}

// Turns about the view centre in the order x, y, z, then scales, skipping angles of 0 and a scale
// of 1, the same order makePointTurn uses, so the dots and the mesh agree.
void turnIntoView(render::MeshArrays& mesh, const View& view) {
    if (view.ax != 0.0f) rotateMeshX(0.0f, 0.0f, view.ax, mesh.vertexCount, mesh.vertices);
    if (view.ay != 0.0f) rotateMeshY(0.0f, 0.0f, view.ay, mesh.vertexCount, mesh.vertices);
    if (view.az != 0.0f) rotateMeshZ(0.0f, 0.0f, view.az, mesh.vertexCount, mesh.vertices);
    if (view.scale != 1.0f) scaleMesh(view.scale, mesh.vertexCount, mesh.vertices);
}

void drawDropDots(void* buffer, bool deep, const Drop* drops, int32_t count, const View& view) {
    if (buffer == nullptr || drops == nullptr) return;
    // Integer halves: a width of 1921 centres at column 960.
    const float hw = static_cast<float>(view.width / 2), hh = static_cast<float>(view.height / 2);
    const PointTurn turn = makePointTurn(view.ax, view.ay, view.az, view.scale);
    const float s = view.worldScale;
    for (int32_t i = 0; i < count; ++i) {
        // y is mirrored as trianglesToMesh mirrors it; the point is turned in world units, then
        // multiplied by worldScale and moved to the centre.
        float x = drops[i].pos.x, y = -drops[i].pos.y, z = drops[i].pos.z;
        turnPoint(turn, x, y, z);
        const int32_t px = pixelIndex(s * x + hw, view.width);
        const int32_t py = pixelIndex(s * y + hh, view.height);
        if (px >= 0 && py >= 0) render::plotDropDot(buffer, view.width, view.height, px, py, deep);
    }
}

}  // namespace tessaly::lumbrey
