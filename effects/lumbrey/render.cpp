// Lumbrey's render: one simulation step of the water, then one frame of it
// over the layer. The steps are numbered in the order they run.
//
// Refused renders (status PF_Err_BAD_PARAM, output untouched, nothing
// stepped): a missing output, input or parameter, a parameter of another
// kind than setup registered, "Rendering mode" outside 1..4 or "Mesh size"
// outside 1..500, an output whose sizes or rowbytes do not describe its
// pixels, an input of the other depth, or no instance record. An input
// smaller than the output, without pixels or with rows too short reads as
// transparent black where it has no pixels.
//
// Out of memory: when buffer A or B, the input's stand-in, the lattice, the
// triangle list, the mesh arrays or the texture buffer cannot be obtained,
// the surface is given up for this frame: the output holds the background
// (the Scheme view still gets its dots when only the lattice is missing),
// the texture is still checked back in, the record is unlocked, and the
// status is PF_Err_OUT_OF_MEMORY. The simulation has stepped all the same.
// A drop buffer that cannot be resized is not a failure: the old buffer
// stays and emission stops at its capacity.
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/host/sequence.h"
#include "common/render/frame.h"
#include "common/render/transfer.h"
#include "effects/lumbrey/lumbrey.h"
#include "effects/lumbrey/water.h"
#include "platform/os.h"
#include "vitrane/vitrane.h"

namespace tessaly::lumbrey {
namespace {

// Builds the lattice for N cells over the box when it has no arrays or was
// built for another N, then clears its field. False when it cannot be built.
bool prepareLattice(FieldLattice& lattice, int32_t meshSize) {
    if (lattice.points == nullptr || lattice.cells == nullptr || lattice.cellsPerAxis != meshSize) {
        if (allocateLattice(lattice, meshSize) &&
            buildLattice(lattice, meshSize, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1], kBoxHigh[2]))
            lattice.cellsPerAxis = meshSize;
    }
    if (lattice.points == nullptr || lattice.cells == nullptr || lattice.cellsPerAxis != meshSize) return false;
    clearLatticeField(lattice);
    return true;
}

// Step 11 as written is: the background into the output (cleared with "Cut
// alpha", else a copy of the input), then A <- the output and B <- the
// input. So A starts as the background and B as the input, and step 18
// overwrites every output pixel from A. This makes the same A and B with
// fewer passes over the frame: A straight from the input, B a copy of it;
// with the cut, A is the fresh buffer's zeros and the output's row padding,
// which step 18 does not write, is cleared here.
// `overwrite`: the caller fills every byte, so a kept block need not be
// cleared first.
bool obtainBuffer(render::PixelBuffer& slot, std::size_t bytes, bool overwrite) {
    slot.pixels = overwrite ? os::allocateMemoryForOverwrite(bytes) : os::allocateMemory(bytes);
    slot.bytes = slot.pixels != nullptr ? bytes : 0;
    return slot.pixels != nullptr;
}

bool makeBuffers(render::PixelBuffer& a, render::PixelBuffer& b, PF_LayerDef& output,
                 const render::FrameInput& frameInput, bool cut, bool deep) {
    const std::size_t channelBytes = deep ? 2 : 1;
    const std::size_t rowBytes = static_cast<std::size_t>(output.width) * 4 * channelBytes;
    const std::size_t height = static_cast<std::size_t>(output.height);
    if (cut) {
        if (!obtainBuffer(a, height * static_cast<std::size_t>(output.rowbytes), false)) return false;   // zeros
        if (!render::layerToBuffer(b, frameInput.pixels, output.width, output.height, frameInput.stride)) return false;
        auto* rows = static_cast<uint8_t*>(output.data);
        const std::size_t padding = static_cast<std::size_t>(output.rowbytes) - rowBytes;
        if (padding > 0)
            for (std::size_t y = 0; y < height; ++y)
                std::memset(rows + y * static_cast<std::size_t>(output.rowbytes) + rowBytes, 0, padding);
        return true;
    }
    if (!render::layerToBuffer(a, frameInput.pixels, output.width, output.height, frameInput.stride)) return false;
    if (!obtainBuffer(b, height * rowBytes, true)) return false;
    std::memcpy(b.pixels, a.pixels, height * rowBytes);
    return true;
}

// The background written straight into the output, for a frame without
// buffers A and B.
void writeBackground(PF_LayerDef& output, const render::FrameInput& frameInput, int32_t outputStride, bool cut,
                     bool deep) {
    if (cut)
        render::clearLayer(output.data, output.height, output.rowbytes);
    else
        render::copyLayerPixels(output.data, frameInput.pixels, output.width, output.height, outputStride,
                                frameInput.stride, deep);
}

// The background alone, for a frame whose input stand-in could not be
// obtained: transparent, with the part of the input that is there copied in.
void writeBackgroundOnly(PF_LayerDef& output, const PF_LayerDef& input, int32_t outputStride, bool cut, bool deep) {
    render::clearLayer(output.data, output.height, output.rowbytes);
    if (cut || input.data == nullptr || !render::layerIsUsable(input)) return;
    render::copyLayerPixels(output.data, input.data, std::min(output.width, input.width),
                            std::min(output.height, input.height), outputStride, deep ? input.rowbytes / 2 : input.rowbytes,
                            deep);
}

// The instance's drops as a DropSystem, and back into its record.
DropSystem takeDrops(const host::SequenceState& state) {
    return {state.drops, state.capacity, state.count, state.stepIndex, state.emitAccumulator};
}

void keepDrops(host::SequenceState& state, const DropSystem& drops) {
    state.drops = drops.drops;
    state.capacity = drops.capacity;
    state.count = drops.count;
    state.stepIndex = drops.stepIndex;
    state.emitAccumulator = drops.emitAccumulator;
}

// The host's progress bar, once per drop charged.
void reportProgress(void* context, int32_t i, int32_t count) {
    auto* in_data = static_cast<PF_InData*>(context);
    if (in_data->inter.progress != nullptr) in_data->inter.progress(in_data->effect_ref, i, count);
}

// Step 12, the Scheme view: the vessel's rims and one dot per drop into A.
void drawSchemeView(render::PixelBuffer& a, const FrameValues& frame, const DropSystem& drops, bool deep) {
    const View& view = frame.view;
    drawVolumeOutline(vesselShape(volumeCylinder), static_cast<uint8_t*>(a.pixels), view.width, view.height,
                      4 * view.width, deep, view.ax, view.ay, view.az, view.scale);
    drawDropDots(a.pixels, deep, drops.drops, drops.count, view);
}

// Steps 13 to 17, the water into A. Returns the texture check-in's status;
// sets outOfMemory when the surface had to be given up (A then holds the
// background alone).
PF_Err drawWater(PF_InData* in_data, PF_ParamDef* params[], const FrameValues& frame, FieldLattice* lattice,
                 const DropSystem& drops, const SceneLight& light, bool deep, render::PixelBuffer& a,
                 const render::PixelBuffer& b, bool& outOfMemory) {
    const View& view = frame.view;
    const float simTime = dropSettings.simTime;
    if (lattice == nullptr) {   // the lattice could not be built
        outOfMemory = true;
        return PF_Err_NONE;
    }

    // 13. Field: two charges per live drop, progress per drop.
    chargeDrops(*lattice, frame.meshSize, drops.drops, drops.count, simTime, reportProgress, in_data);

    // 14. The surface pressed into the vessel, as mesh arrays.
    render::MeshArrays mesh;
    if (!extractSurface(*lattice, volumeCylinder, mesh)) {
        outOfMemory = true;
        return PF_Err_NONE;
    }

    // 15. Scene: the reflection texture, glass (scaled by rho), quality, material, map images.
    render::ReflectionTexture texture;
    const bool textureReady = render::checkoutReflection(in_data, kReflectionTexture, deep, texture);
    SceneMaterial material{};
    MapImage maps[4]{};
    GlassSettings glass{};
    fillSceneMaterial(params, texture, deep, frame.rho, material, maps, glass);
    __SetQuality(in_data->quality == PF_Quality_HI ? 1 : 0);

    // 16. View: turned and scaled like the dots.
    turnIntoView(mesh, view);

    // 17. The rims unless "Phong", then the surface into A; release, check in.
    __SetUseMultyRefract(params[kMultiRefract]->u.bd.value != 0 ? 1 : 0);
    __SetDubleSide(0);
    if (textureReady) {
        if (frame.mode != kPhong)
            drawVolumeOutline(vesselShape(volumeCylinder), static_cast<uint8_t*>(a.pixels), view.width, view.height,
                              4 * view.width, deep, view.ax, view.ay, view.az, view.scale);
        const int32_t drawn = __RasterScene(a.pixels, b.pixels, view.width, view.height, 4 * view.width,
                                            mesh.vertexCount, mesh.faceCount, mesh.faces, mesh.vertices,
                                            view.width / 2, view.height / 2, 1, &material, maps, 1, &light, &glass);
        if (drawn == VITRANE_OUT_OF_MEMORY) outOfMemory = true;
    } else {
        outOfMemory = true;   // a texture that is there but could not be converted
    }
    render::releaseMesh(mesh);
    return render::checkinReflection(in_data, texture);
}

}  // namespace

PF_Err render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    if (in_data == nullptr || output == nullptr || !paramsAreUsable(params)) return PF_Err_BAD_PARAM;

    // 1. The layers: W x H, each layer's rowbytes, the resolution factor.
    const PF_LayerDef& input = params[0]->u.ld.layer;
    const bool deep = (output->world_flags & PF_WorldFlag_DEEP) != 0;
    if (!render::layerIsUsable(*output)) return PF_Err_BAD_PARAM;
    if (input.data != nullptr && ((input.world_flags & PF_WorldFlag_DEEP) != 0) != deep) return PF_Err_BAD_PARAM;
    const int32_t width = output->width;
    const int32_t height = output->height;
    int32_t outputStride = output->rowbytes;
    const FrameValues frame = readFrameValues(params, width, height, in_data->width);

    PF_Handle handle = host::renderSequenceHandle(in_data, out_data);
    if (handle == nullptr) return PF_Err_BAD_PARAM;

    // 2. Drawing mode; the Scheme view draws no surface and sets none.
    if (frame.mode != kScheme) __SetDrawMode(frame.mode == kRough ? 0 : 6);

    // 3. The process-wide settings and the light.
    fillWaterSettings(params, frame.view);
    SceneLight light{};
    fillSceneLight(params, light);

    // 4. The instance's record stays locked until the frame is done.
    host::SequenceState* state = host::lockSequence(in_data, handle);
    if (state == nullptr) return PF_Err_BAD_PARAM;
    DropSystem drops = takeDrops(*state);

    // 5. Reset at the start of the layer's time.
    if (in_data->current_time <= 0) resetDrops(drops);

    // 6. The lattice, rebuilt when the mesh size changed; its field cleared.
    const bool latticeReady = prepareLattice(state->lattice, frame.meshSize);

    // 7. This render's step number.
    const int32_t step = drops.stepIndex;
    if (step < INT32_MAX) drops.stepIndex = step + 1;

    // 8. A new buffer when "Maximum number of drops" changed.
    resizeDrops(drops, dropSettings.maxDrops);

    // 9. One simulation step.
    dropSettings.simTime = static_cast<float>(step) * 0.1f * dropSettings.timeScale;
    stepDrops(drops);
    keepDrops(*state, drops);

    // 10. Depth: from here on host strides count 16-bit words at 16 bits.
    if (deep) outputStride /= 2;
    __SetDeep(deep ? 1 : 0);

    bool outOfMemory = false;
    PF_Err result = PF_Err_NONE;
    render::FrameInput frameInput;
    render::PixelBuffer bufferA, bufferB;
    if (width > 0 && height > 0) {
        // 11. Background, A (drawn into) and B (the picture behind the water).
        bool buffersReady = false;
        if (!render::prepareFrameInput(frameInput, input, width, height, deep)) {
            writeBackgroundOnly(*output, input, outputStride, frame.cut, deep);
            outOfMemory = true;
        } else {
            buffersReady = makeBuffers(bufferA, bufferB, *output, frameInput, frame.cut, deep);
            if (!buffersReady) {
                writeBackground(*output, frameInput, outputStride, frame.cut, deep);
                outOfMemory = true;
            }
        }
        if (buffersReady && frame.mode == kScheme) {
            drawSchemeView(bufferA, frame, drops, deep);   // 12.
        } else if (buffersReady) {
            result = drawWater(in_data, params, frame, latticeReady ? &state->lattice : nullptr, drops, light, deep,
                               bufferA, bufferB, outOfMemory);   // 13. to 17.
        }

        // 18. A back into the output.
        if (buffersReady) render::bufferToLayer(output->data, bufferA, width, height, outputStride);
    }
    render::releaseBuffer(bufferA);
    render::releaseBuffer(bufferB);
    render::releaseFrameInput(frameInput);
    host::unlockSequence(in_data, handle);
    return outOfMemory ? PF_Err_OUT_OF_MEMORY : result;
}

}  // namespace tessaly::lumbrey
