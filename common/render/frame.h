// The input layer as a render's frame reads it: width x height pixels at the
// output's depth, however large the host's input layer is.
//
// An input that covers the output is read in place (its top-left part). One
// that is smaller, has no pixels or rows too short for its width is read
// through a zero-filled stand-in of the output's size holding the part that
// is there: pixels that are not there are transparent black.
#pragma once

#include <cstdint>

#include "platform/effect_api.h"

namespace tessaly::render {

struct FrameInput {
    const void* pixels = nullptr;   // width x height pixels, rows `stride` channels apart
    int32_t stride = 0;             // channels (16-bit words at 16 bits)
    void* standIn = nullptr;        // owned stand-in, or null when reading the host's layer
};

// False when a needed stand-in cannot be allocated. The output's width,
// height and depth must have passed layerIsUsable; an input of the other
// depth counts as having no pixels.
bool prepareFrameInput(FrameInput& frameInput, const PF_LayerDef& input, int32_t width, int32_t height, bool deep);
void releaseFrameInput(FrameInput& frameInput);

}  // namespace tessaly::render
