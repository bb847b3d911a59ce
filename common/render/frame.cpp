#include "common/render/frame.h"

#include <algorithm>
#include <cstddef>

#include "common/render/transfer.h"
#include "platform/os.h"

namespace tessaly::render {

bool prepareFrameInput(FrameInput& frameInput, const PF_LayerDef& input, int32_t width, int32_t height, bool deep) {
    frameInput = FrameInput{};
    const int32_t channelBytes = deep ? 2 : 1;
    const bool sameDepth = ((input.world_flags & PF_WorldFlag_DEEP) != 0) == deep;
    const bool readable = sameDepth && input.data != nullptr && layerIsUsable(input);
    // The stride is counted in channels, not bytes: at 16 bits, 800 row bytes give 400.
    const int32_t inputStride = input.rowbytes / channelBytes;
    if (readable && input.width >= width && input.height >= height) {
        frameInput.pixels = input.data;
        frameInput.stride = inputStride;
        return true;
    }
    // For example, a 100 x 50 frame at 16 bits needs 100 * 50 * 4 * 2 = 40000 bytes.
    const std::size_t packed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 *
                               static_cast<std::size_t>(channelBytes);
    frameInput.stride = 4 * width;
    // An empty frame needs no buffer and leaves pixels null.
    if (packed == 0) return true;
    frameInput.standIn = os::allocateMemory(packed);
    if (frameInput.standIn == nullptr) return false;
    frameInput.pixels = frameInput.standIn;
    if (readable) {
        // Only the overlap of input and output is copied.
        copyLayerPixels(frameInput.standIn, input.data, std::min(width, input.width), std::min(height, input.height),
                        frameInput.stride, inputStride, deep);
    }
    return true;
}

void releaseFrameInput(FrameInput& frameInput) {
    os::releaseMemory(frameInput.standIn);
    frameInput = FrameInput{};
}

}  // namespace tessaly::render
