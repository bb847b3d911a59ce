// PNG files in and out, through libpng. Every failure comes back as a message
// that names the file; nothing is thrown and nothing half-written is left
// under the file's own name.
#pragma once

#include <string>

#include "app/cli/image.h"

namespace tessaly::cli {

struct PngHeader {
    int width = 0;
    int height = 0;
    int bitDepth = 0;   // bits per channel in the file: 1, 2, 4, 8 or 16
};

// Reads only the header; enough to check a sequence's sizes before rendering.
bool readPngHeader(const std::string& path, PngHeader& header, std::string& error);
// Reads any PNG (gray, palette, with or without alpha, any bit depth,
// interlaced or not) and expands it to RGBA 16.
bool readPng(const std::string& path, Image& image, std::string& error, PngHeader* header = nullptr);
// Writes RGBA at bitDepth 8 or 16 into a temporary file beside `path` and
// renames it over `path` only once it is complete.
bool writePng(const std::string& path, const Image& image, int bitDepth, std::string& error);

}  // namespace tessaly::cli
