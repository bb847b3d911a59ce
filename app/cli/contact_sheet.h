// One picture that shows a run of frames at a glance: thumbnails in rows,
// each over a grey checkerboard (so transparency shows) with its frame number
// beneath.
#pragma once

#include <vector>

#include "app/cli/image.h"

namespace tessaly::cli {

struct SheetFrame {
    int frame = 0;
    Image thumbnail;   // all of one size
};

// Frames chosen for a sheet of `slots` thumbnails out of frames 0..count-1:
// evenly spaced, always including the first and the last.
std::vector<int> sheetFrames(int count, int slots);

// The sheet, opaque, `columns` thumbnails wide.
Image contactSheet(const std::vector<SheetFrame>& frames, int columns);

}  // namespace tessaly::cli
