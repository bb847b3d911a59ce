// Parameters as a person reads and types them: the `params` listing (text
// and JSON), and finding a parameter from what the user wrote in --set.
#pragma once

#include <string>
#include <vector>

#include "app/host/host.h"

namespace tessaly::cli {

// "layer", "integer", "number" (fixed slider), "angle", "checkbox", "colour",
// "point", "popup", "panel", "group", "group end".
const char* kindName(PF_ParamType kind);
bool isSettable(PF_ParamType kind);   // false for panels and group markers

// The default as --set would accept it: "14.00", "3 (Phong)", "#808080", "on", "-44".
std::string defaultText(const host::Param& param);
std::string rangeText(const host::Param& param);   // "-1000..1000", "1..4", "" for kinds without one

std::string paramsTable(const std::string& effectName, const std::vector<host::Param>& params);
std::string paramsJson(const host::ModuleInfo& info, const std::vector<host::Param>& params);

// Finds a parameter by index ("5"), by its name with blanks at either end
// optional, or case-insensitively; otherwise fails with a message that names
// the nearest names.
bool findParam(const std::vector<host::Param>& params, const std::string& text, int32_t& index,
               std::string& error);

std::string trim(const std::string& text);
std::string lower(std::string text);
// The up to three names closest to `text` by edit distance, best first.
std::vector<std::string> nearestNames(const std::string& text, const std::vector<std::string>& names);

}  // namespace tessaly::cli
