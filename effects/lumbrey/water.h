// Lumbrey's water between the simulation and the pixels: the values a render
// derives from its parameters, the charges each drop adds to the field, the
// surface pressed into the vessel, the view, and the Scheme view's dots.
// render.cpp calls these in this order; benchmarks call them one by one.
//
// Frames: the world has x and y horizontal, z up (world units). The view
// maps a world point (x, y, z) to (x, -y, z), turns it about x by ax, then
// about y by ay, then about z by az, scales it by k and multiplies by s
// pixels per world unit; pixel (px, py) is that point's (x, y) plus the
// frame's centre (W / 2, H / 2), y growing downwards. The dots, the vessel
// outline and the rasterised mesh all use this mapping.
#pragma once

#include <cstdint>

#include "common/render/scene.h"
#include "common/sim/drops.h"
#include "common/surface/lattice.h"
#include "common/surface/mesh_arrays.h"
#include "platform/effect_api.h"

namespace tessaly::lumbrey {

// The lattice box, world units: wider than the vessel at its largest radius
// and tall enough for the emitter at height 6 to pour into it.
inline constexpr float kBoxLow[3] = {-6.0f, -6.0f, -5.5f};
inline constexpr float kBoxHigh[3] = {6.0f, 6.0f, 5.5f};

// The surface is where the summed field reaches this level.
inline constexpr float kIsoLevel = 1.0f;

// Drawing modes ("Rendering mode" - 1).
enum DrawMode : int32_t { kScheme = 0, kRough = 1, kPhong = 2, kUnnamed = 3 };

// How the world is turned into the frame.
struct View {
    int32_t width, height;   // output pixels
    float worldScale;        // s = min(0.1 W, 0.1 H), pixels per world unit
    float ax, ay, az;        // radians: "Rotation X" - 90, "Rotation Y", "Rotation Z" + 180 degrees
    float scale;             // k = "Scale" / 100
};

// The values one render derives from its output and parameters.
struct FrameValues {
    float rho;               // output width / layer width (render::resolutionFactor)
    int32_t mode;            // DrawMode; "Rendering mode" may hold 1..4
    int32_t meshSize;        // N, lattice cells per axis
    View view;
    bool cut;                // "Cut alpha": draw over transparency
};

// Checks that params[0..48] are present with the kinds parameter setup
// registered, "Rendering mode" is 1..4 and "Mesh size" 1..kMaxCellsPerAxis.
bool paramsAreUsable(PF_ParamDef* const params[]);

// The derived values for a W x H output of a layer layerWidth pixels wide.
FrameValues readFrameValues(PF_ParamDef* const params[], int32_t width, int32_t height, int32_t layerWidth);

// Overwrites the process-wide records: dropSettings (all but simTime),
// volumeCylinder and unitScale (s, s, s).
void fillWaterSettings(PF_ParamDef* const params[], const View& view);

// The light "LightOne" from the "Light" group.
void fillSceneLight(PF_ParamDef* const params[], SceneLight& light);

// The material "Matr#1", its four map slots and the glass record, once the
// reflection texture is checked out (or known to be absent).
void fillSceneMaterial(PF_ParamDef* const params[], const render::ReflectionTexture& texture, bool deep, float rho,
                       SceneMaterial& material, MapImage (&maps)[4], GlassSettings& glass);

// The vessel as the surface operations take it: the same six floats.
VesselShape vesselShape(const VolumeCylinder& cylinder);

// Simulated time at which the drop's arc, counted from time 0, lies -h above
// its height at T (h < 0: a point behind the drop). When the arc never gets
// there before T, half a step before T. Reads dropSettings.timeScale.
float trailTime(const Drop& drop, float T, float h);

// Adds the two charges of one drop at simulated time t: a head at its
// position, faded in over its first 1.75 s (negative before its birth), and
// a tail on its arc behind it. The lattice must be built for N over the box.
void chargeDrop(FieldLattice& lattice, int32_t meshSize, const Drop& drop, float t);

// The two charges chargeDrop adds for the drop at simulated time t.
DropCharge dropCharge(const Drop& drop, float t);

// Progress report: drop i of count is being charged.
using ProgressFn = void (*)(void* context, int32_t i, int32_t count);

// chargeDrop for drops[0], drops[1], ... drops[count - 1], in that order and
// to the last bit, summed a batch of drops at a time so the field stays in
// cache. Calls progress (when not null) once per drop.
void chargeDrops(FieldLattice& lattice, int32_t meshSize, const Drop* drops, int32_t count, float t,
                 ProgressFn progress, void* context);

// Marching cubes at kIsoLevel, every vertex pressed into the vessel, then the
// mesh arrays (unitScale applied). The triangle list is released. False when
// memory ran out: the mesh is then empty. A lattice without arrays gives an
// empty mesh.
bool extractSurface(FieldLattice& lattice, const VolumeCylinder& cylinder, render::MeshArrays& mesh);

// Turns the mesh about x, y, z through the centre (0, 0) and scales it, each
// only when its angle is not 0 and the scale not 1.
void turnIntoView(render::MeshArrays& mesh, const View& view);

// One dot per live drop whose view position falls inside the frame, into a
// frame buffer of W x H packed pixels at the given depth.
void drawDropDots(void* buffer, bool deep, const Drop* drops, int32_t count, const View& view);

}  // namespace tessaly::lumbrey
