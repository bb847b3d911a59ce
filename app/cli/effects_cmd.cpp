// `tessaly effects` and `tessaly params`, and how an effect is found.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "app/cli/commands.h"
#include "app/cli/param_text.h"

namespace tessaly::cli {

namespace fs = std::filesystem;

namespace {

// Reads the /proc/self/exe link, which exists on Linux; if it cannot be read, the plugin fallback
// is taken relative to the current directory instead.
fs::path executableFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

std::string foldersText(const std::vector<fs::path>& folders) {
    std::string text;
    for (size_t i = 0; i < folders.size(); ++i) text += (i ? ", " : "") + folders[i].string();
    return text;
}

// The check is case-sensitive: "foo.so" counts as a path but "foo.SO" does not, so the latter is
// looked up by name unless it exists as a regular file.
bool looksLikePath(const std::string& text) {
    return text.find('/') != std::string::npos || text.ends_with(".AEX") || text.ends_with(".so");
}

}  // namespace

std::vector<fs::path> pluginFolders(const CommonOptions& common) {
    // An explicit --plugins folder replaces both the environment list and the fallback; it is not
    // merged with them.
    if (!common.plugins.empty()) return {common.plugins};
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("TESSALY_PLUGIN_PATH"); env && *env) {
        std::string list = env;
        // Empty pieces are skipped, so "a::b:" yields "a" and "b". Using <= and clamping the colon
        // to size lets the last piece, which has no colon after it, be taken too.
        for (size_t start = 0; start <= list.size();) {
            size_t colon = std::min(list.find(':', start), list.size());
            if (colon > start) folders.emplace_back(list.substr(start, colon - start));
            start = colon + 1;
        }
    }
    // Reached when the variable is unset or empty, or holds only colons.
    if (folders.empty()) folders.push_back(executableFolder() / "plugins");
    return folders;
}

std::vector<host::ModuleInfo> findEffects(const CommonOptions& common) {
    std::vector<fs::path> folders = pluginFolders(common);
    std::vector<host::ModuleInfo> modules;
    std::string problems;
    // Missing or unscannable folders are only collected into the message; they cause an error only
    // if no folder yields any module. Modules are kept in folder order, and that order decides
    // which module wins a name clash in resolveEffect.
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            problems += "\n  " + folder.string() + ": no such folder";
            continue;
        }
        host::Result<host::ModuleScan> scan = host::findModules(folder);
        if (!scan) {
            problems += "\n  " + scan.error();
            continue;
        }
        modules.insert(modules.end(), scan->modules.begin(), scan->modules.end());
    }
    if (modules.empty())
        throw UserError{"no effect modules found in " + foldersText(folders) + problems +
                        "\n(point --plugins or TESSALY_PLUGIN_PATH at the folder that holds the modules)"};
    return modules;
}

std::string shortName(const host::ModuleInfo& info) {
    std::string name = lower(info.displayName);
    if (name.starts_with("tessaly ")) name.erase(0, 8);
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

std::string versionText(uint32_t packed) {
    // bits 31..19 version | 18..15 subversion | 14..11 fix level | 10..9 stage | 8..0 build
    unsigned version = packed >> 19, sub = (packed >> 15) & 0xF, fix = (packed >> 11) & 0xF;
    unsigned stage = (packed >> 9) & 0x3, build = packed & 0x1FF;
    std::string text = std::to_string(version) + "." + std::to_string(sub) + "." + std::to_string(fix);
    // Example: version 2.1.0 with stage 2 and build 7 reads "2.1.0 beta build 7"; stage 3 adds no
    // word.
    static const char* const kStages[] = {"development", "alpha", "beta", ""};
    if (stage != 3) text += std::string(" ") + kStages[stage];
    if (build != 0) text += " build " + std::to_string(build);
    return text;
}

host::ModuleInfo resolveEffect(const CommonOptions& common, const std::string& text) {
    std::error_code ec;
    // Anything path-like, or any existing file, is read directly without scanning the plugin
    // folders; a path that does not exist fails here rather than falling back to a name search.
    if (looksLikePath(text) || fs::is_regular_file(text, ec)) {
        if (!fs::exists(text, ec)) throw UserError{"no effect module at " + text};
        host::Result<host::ModuleInfo> info = host::readModuleInfo(text);
        if (!info) throw UserError{text + " is not an effect module: " + info.error()};
        return *info;
    }
    std::vector<host::ModuleInfo> modules = findEffects(common);
    std::string wanted = lower(text);
    // Matching ignores case and accepts four spellings; the first module in folder order that
    // matches any of them is returned.
    for (const host::ModuleInfo& m : modules)
        if (lower(m.displayName) == wanted || lower(m.matchName) == wanted || shortName(m) == wanted ||
            lower(m.path.stem().string()) == wanted)
            return m;
    std::vector<std::string> names;
    std::string known;
    for (const host::ModuleInfo& m : modules) {
        names.push_back(m.displayName);
        names.push_back(shortName(m));
        known += "\n  " + shortName(m) + "  (" + m.displayName + ")";
    }
    std::string message = "unknown effect \"" + text + "\"";
    // Display names and short names are both offered as candidates, so the suggestion may come
    // back in either form.
    std::vector<std::string> near = nearestNames(text, names);
    if (!near.empty()) message += "; did you mean \"" + near[0] + "\"?";
    throw UserError{message + "\neffects found:" + known};
}

int runEffects(const CommonOptions& common) {
    std::vector<host::ModuleInfo> modules = findEffects(common);
    // The starting widths equal the header words, so a column is never narrower than its heading.
    size_t nameWidth = 4, categoryWidth = 8, shortWidth = 5;
    for (const host::ModuleInfo& m : modules) {
        nameWidth = std::max(nameWidth, m.displayName.size());
        categoryWidth = std::max(categoryWidth, m.category.size());
        shortWidth = std::max(shortWidth, shortName(m).size());
    }
    // The version column is a minimum of 8 characters; a longer version text pushes the module
    // path to the right on that row only.
    std::printf("%-*s  %-*s  %-*s  %-8s  %s\n", static_cast<int>(nameWidth), "name", static_cast<int>(shortWidth),
                "short", static_cast<int>(categoryWidth), "category", "version", "module");
    for (const host::ModuleInfo& m : modules)
        std::printf("%-*s  %-*s  %-*s  %-8s  %s\n", static_cast<int>(nameWidth), m.displayName.c_str(),
                    static_cast<int>(shortWidth), shortName(m).c_str(), static_cast<int>(categoryWidth),
                    m.category.c_str(), versionText(m.version).c_str(), m.path.string().c_str());
    return kExitOk;
}

// Loading and instance creation fail separately, and each failure becomes a UserError that names
// the effect, which main reports with kExitError.
std::unique_ptr<host::EffectInstance> openEffect(const host::ModuleInfo& info) {
    host::Result<std::shared_ptr<host::LoadedModule>> module = host::LoadedModule::load(info);
    if (!module) throw UserError{"cannot load " + info.displayName + " (" + info.path.string() + "): " + module.error()};
    host::Result<std::unique_ptr<host::EffectInstance>> instance = host::EffectInstance::create(*module);
    if (!instance) throw UserError{info.displayName + " could not be set up: " + instance.error()};
    return std::move(*instance);
}

int runParams(const CommonOptions& common, const std::string& effect, bool json) {
    host::ModuleInfo info = resolveEffect(common, effect);
    std::unique_ptr<host::EffectInstance> instance = openEffect(info);
    std::string text = json ? paramsJson(info, instance->params()) : paramsTable(info.displayName, instance->params());
    // fwrite sends the text unchanged, with no newline added.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}

}  // namespace tessaly::cli
