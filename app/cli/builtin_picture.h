// The picture `tessaly render` uses when it is given no input: a landscape
// drawn in code at any size, so water over it shows its refraction and
// reflection without the user having to find a file.
#pragma once

#include "app/cli/image.h"

namespace tessaly::cli {

constexpr int kBuiltinWidth = 1280;   // the size used when no --size is given
constexpr int kBuiltinHeight = 720;

// Sky gradient, sun, mountain ridges, hills with fine hatching, balloons on
// strings, wires, a striped tower, a ringed target and a perspective tile
// floor; opaque, 8-bit values (each channel a multiple of 257). The scene is
// laid out in units of the height and centred horizontally, so every size
// and aspect shows the same picture. Same size, same pixels.
Image builtinPicture(int width, int height);

}  // namespace tessaly::cli
