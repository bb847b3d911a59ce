// The `tessaly` subcommands. Each runs to completion and returns the exit
// status; a problem the user can fix is thrown as UserError, caught in main
// and printed on standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/host/host.h"

namespace tessaly::cli {

// Exit statuses, as the help text lists them.
enum ExitCode {
    kExitOk = 0,
    kExitError = 1,         // a bad value, file, effect or folder: nothing was rendered
    kExitUsage = 2,         // the command line itself does not parse
    kExitRenderFailed = 3,  // the effect returned an error while rendering a frame
};

struct UserError {
    std::string message;
    int code = kExitError;
};

struct CommonOptions {
    std::string plugins;   // --plugins; empty: TESSALY_PLUGIN_PATH, then <executable's folder>/plugins
    bool quiet = false;
};

struct RenderArgs {
    std::string effect, input, output;
    std::string frames, size, fps = "30", quality = "high", reflection;
    int depth = 0;         // 0: the input's (16 for a 16-bit PNG, else 8)
    int downsample = 1;
    std::vector<std::string> sets;
    bool discard = false, stats = false, force = false;
};

// Where modules are looked for, in order.
std::vector<std::filesystem::path> pluginFolders(const CommonOptions& common);
// Every module in those folders; throws when there is none.
std::vector<host::ModuleInfo> findEffects(const CommonOptions& common);
// An effect by display name, short name ("lumbrey") or module path.
host::ModuleInfo resolveEffect(const CommonOptions& common, const std::string& text);
std::string shortName(const host::ModuleInfo& info);   // "Tessaly Lumbrey" -> "lumbrey"
std::string versionText(uint32_t packed);               // 0x00080600 -> "1.0.0"
// A loaded module with one instance after parameter and sequence setup.
std::unique_ptr<host::EffectInstance> openEffect(const host::ModuleInfo& info);

int runEffects(const CommonOptions& common);
int runParams(const CommonOptions& common, const std::string& effect, bool json);
int runRender(const CommonOptions& common, const RenderArgs& args);
int runDemo(const CommonOptions& common, const std::string& folder, int frames, const std::string& size);

}  // namespace tessaly::cli
