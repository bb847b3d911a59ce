// Reading module files without loading them: the few parts of a 64-bit
// little-endian ELF shared object the host needs. Every offset and size read
// from the file is checked against the file before use, so a truncated or
// hostile file gives an error, never a read outside the buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/host.h"

namespace tessaly::host {

// Reads a whole file (at most 1 GiB; larger files are refused).
Result<std::vector<uint8_t>> readFileBytes(const std::filesystem::path& file);

// The bytes of the section called `name` (e.g. ".pipl") in an ELF image.
Result<std::vector<uint8_t>> elfSection(std::span<const uint8_t> image, std::string_view name);

// Names the image's dynamic symbol table defines and exports: defined
// (not undefined), global or weak binding, default or protected visibility,
// functions and objects. In table order.
Result<std::vector<std::string>> elfExportedSymbols(std::span<const uint8_t> image);

}  // namespace tessaly::host
