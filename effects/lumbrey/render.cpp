// Lumbrey's render: one frame of the water over the layer.
//
// The frame: read the layers, lock the instance's record, select the
// rasteriser's depth, prepare the background and the buffers A (drawn into)
// and B (the picture seen through the water), draw, convert A back into the
// output, release, unlock.
//
// Refused renders (status PF_Err_BAD_PARAM, output untouched): a missing
// output, input or "Cut alpha" parameter, an output whose sizes or rowbytes
// do not describe its pixels, an input of the other depth, or no instance
// record. An input smaller than the output, without pixels or with rows too
// short reads as transparent black where it has no pixels.
#include "common/host/sequence.h"
#include "common/render/frame.h"
#include "common/render/transfer.h"
#include "effects/lumbrey/lumbrey.h"
#include "vitrane/vitrane.h"

namespace tessaly::lumbrey {
namespace {

// Output width over the layer's full width: below 1 when the host renders
// at a reduced resolution. 1 when the host gives no layer width.
float resolutionFactor(int32_t outputWidth, int32_t layerWidth) {
    if (layerWidth <= 0) return 1.0f;
    float rho = static_cast<float>(outputWidth) / static_cast<float>(layerWidth);
    return rho == 0.0f ? 1.0f : rho;
}

}  // namespace

PF_Err render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    if (in_data == nullptr || params == nullptr || output == nullptr || params[0] == nullptr ||
        params[kCutAlpha] == nullptr)
        return PF_Err_BAD_PARAM;

    // 1. The layers: W x H, each layer's rowbytes, the resolution factor.
    const PF_LayerDef& input = params[0]->u.ld.layer;
    const bool deep = (output->world_flags & PF_WorldFlag_DEEP) != 0;
    if (!render::layerIsUsable(*output)) return PF_Err_BAD_PARAM;
    if (input.data != nullptr && ((input.world_flags & PF_WorldFlag_DEEP) != 0) != deep) return PF_Err_BAD_PARAM;
    const int32_t width = output->width;
    const int32_t height = output->height;
    int32_t outputStride = output->rowbytes;
    const float rho = resolutionFactor(width, in_data->width);
    static_cast<void>(rho);   // scales the glass record's refraction once the scene is built

    // 4. The instance's record stays locked until the frame is done.
    PF_Handle handle = host::renderSequenceHandle(in_data, out_data);
    host::SequenceState* state = host::lockSequence(in_data, handle);
    if (state == nullptr) return PF_Err_BAD_PARAM;

    // TODO: steps 2-3 and 5-9 (drawing mode, settings, reset, lattice,
    // resize, simulation step) come with the render driver.

    // 10. Depth: from here on host strides count 16-bit words at 16 bits.
    if (deep) outputStride /= 2;
    __SetDeep(deep ? 1 : 0);

    PF_Err err = PF_Err_NONE;
    render::FrameInput frameInput;
    render::PixelBuffer bufferA, bufferB;
    if (width > 0 && height > 0) {
        // 11. Background, then A from the output and B from the input. The
        // clear counts bytes: the output's own rowbytes, padding included.
        const bool cut = params[kCutAlpha]->u.bd.value != 0;
        if (!render::prepareFrameInput(frameInput, input, width, height, deep)) {
            err = PF_Err_OUT_OF_MEMORY;
        } else {
            if (cut)
                render::clearLayer(output->data, height, output->rowbytes);
            else
                render::copyLayerPixels(output->data, frameInput.pixels, width, height, outputStride,
                                        frameInput.stride, deep);
            if (!render::layerToBuffer(bufferA, output->data, width, height, outputStride) ||
                !render::layerToBuffer(bufferB, frameInput.pixels, width, height, frameInput.stride))
                err = PF_Err_OUT_OF_MEMORY;
        }

        // TODO: steps 12-17 (Scheme dots, field, surface, scene, rasteriser
        // into A) come with the render driver; until then A holds only the
        // background.

        // 18. A back into the output.
        if (err == PF_Err_NONE) render::bufferToLayer(output->data, bufferA, width, height, outputStride);
    }
    render::releaseBuffer(bufferA);
    render::releaseBuffer(bufferB);
    render::releaseFrameInput(frameInput);
    host::unlockSequence(in_data, handle);
    return err;
}

}  // namespace tessaly::lumbrey
