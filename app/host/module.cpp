// Module files: property lists read from disk, libraries loaded and set up.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/host/elf.h"
#include "app/host/host.h"
#include "common/host/pipl.h"

namespace tessaly::host {
namespace {

std::string hex(uint32_t value) {
    char text[16];
    // Always eight uppercase hex digits after 0x, so 255 prints as 0x000000FF.
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Global setup and setdown get no instance: effect_ref is null and every
// callback that needs one answers PF_Err_INTERNAL or null.
PF_Err sendGlobal(PF_EntryFunc entry, PF_Cmd cmd, PF_OutData& out) {
    PF_InData in{};
    // The zeroed callback table lives on this stack frame, so it is valid only for the duration of
    // the entry call.
    PF_UtilCallbacks utils{};
    in.utils = &utils;
    return entry(cmd, &in, &out, nullptr, nullptr, nullptr);
}

}  // namespace

Result<ModuleInfo> readModuleInfo(const std::filesystem::path& file) {
    using R = Result<ModuleInfo>;
    auto bytes = readFileBytes(file);
    // The read error is passed on as it is; later errors are prefixed with the file path.
    if (!bytes) return R::failure(bytes.error());
    auto section = elfSection(*bytes, kPiplSectionName);
    if (!section) return R::failure(file.string() + ": " + section.error());
    PiplParseResult pipl = parsePipl(*section);
    if (!pipl.ok) return R::failure(file.string() + ": property list: " + pipl.error);
    // Only property lists of kind eFKT are accepted; any other kind fails here.
    if (pipl.info.kind != "eFKT") return R::failure(file.string() + ": property list kind is not an effect");

    ModuleInfo info;
    info.path = file;
    info.displayName = pipl.info.name;
    info.category = pipl.info.category;
    info.matchName = pipl.info.matchName;
    info.entryName = pipl.info.entryPoint;
    info.version = pipl.info.version;
    // Stored as int32_t so setUp can compare it directly with the out_flags that global setup
    // answers.
    info.outFlags = static_cast<int32_t>(pipl.info.outFlags);
    info.propertyKeys = pipl.info.keys;
    return info;
}

Result<ModuleScan> findModules(const std::filesystem::path& dir) {
    using R = Result<ModuleScan>;
    std::error_code ec;
    // The error_code overloads turn an unreadable directory into a failure result instead of an
    // exception.
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return R::failure(dir.string() + ": " + ec.message());
    std::vector<std::filesystem::path> files;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return R::failure(dir.string() + ": " + ec.message());
        std::error_code typeError;
        // An entry whose type cannot be read is treated as not a regular file and skipped without
        // a report.
        if (it->is_regular_file(typeError)) files.push_back(it->path());
    }
    // Sorting makes the scan order, and so the order of modules and skipped files, independent of
    // the directory order.
    std::sort(files.begin(), files.end());
    ModuleScan scan;
    for (const auto& file : files) {
        auto info = readModuleInfo(file);
        // A bad file does not stop the scan; it is recorded in skipped together with its reason.
        if (info)
            scan.modules.push_back(std::move(*info));
        else
            scan.skipped.push_back({file, info.error()});
    }
    return scan;
}

Result<std::shared_ptr<LoadedModule>> LoadedModule::load(const ModuleInfo& info) {
    using R = Result<std::shared_ptr<LoadedModule>>;
    const std::string where = info.path.string() + ": ";
    if (info.entryName.empty()) return R::failure(where + "the property list names no entry point");

    std::shared_ptr<LoadedModule> module(new LoadedModule());
    module->info_ = info;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at
    // the first call; RTLD_LOCAL keeps the library's symbols out of libraries loaded later.
    module->library_ = dlopen(info.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->library_ == nullptr) {
        const char* why = dlerror();
        return R::failure(where + "cannot be loaded: " + (why ? why : "unknown reason"));
    }
    void* symbol = dlsym(module->library_, info.entryName.c_str());
    if (symbol == nullptr) {
        // Closed here: no global setup was sent, so no setdown is owed.
        dlclose(module->library_);
        // Cleared so the destructor does not close the library a second time.
        module->library_ = nullptr;
        return R::failure(where + "does not export its entry point \"" + info.entryName + "\"");
    }
    // dlsym hands out a data pointer; POSIX guarantees it converts to a function pointer.
    PF_EntryFunc entry = nullptr;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);

    // If setUp fails, the module is dropped, and its destructor sends setdown and closes the
    // library.
    return setUp(std::move(module), entry);
}

Result<std::shared_ptr<LoadedModule>> LoadedModule::fromEntry(const ModuleInfo& info, PF_EntryFunc entry) {
    using R = Result<std::shared_ptr<LoadedModule>>;
    if (entry == nullptr) return R::failure(info.path.string() + ": no entry point given");
    // No library is opened for an entry point already in the process, so the destructor only sends
    // setdown.
    std::shared_ptr<LoadedModule> module(new LoadedModule());
    module->info_ = info;
    return setUp(std::move(module), entry);
}

Result<std::shared_ptr<LoadedModule>> LoadedModule::setUp(std::shared_ptr<LoadedModule> module, PF_EntryFunc entry) {
    using R = Result<std::shared_ptr<LoadedModule>>;
    const ModuleInfo& info = module->info_;
    const std::string where = info.path.string() + ": ";
    PF_OutData out{};
    PF_Err err = sendGlobal(entry, PF_Cmd_GLOBAL_SETUP, out);
    // Set before the status is checked, so a module whose global setup failed still gets setdown
    // when it is destroyed.
    module->entry_ = entry;   // from here on the destructor owes global setdown
    if (err != PF_Err_NONE) return R::failure(where + "global setup failed with status " + std::to_string(err));
    module->version_ = out.my_version;
    module->outFlags_ = out.out_flags;
    // Version and out-flags must equal the property list exactly; on a mismatch the failure result
    // drops the module, which runs setdown.
    if (out.my_version != info.version)
        return R::failure(where + "global setup answers version " + hex(out.my_version) +
                          " but the property list says " + hex(info.version));
    if (out.out_flags != info.outFlags)
        return R::failure(where + "global setup answers out-flags " + hex(static_cast<uint32_t>(out.out_flags)) +
                          " but the property list says " + hex(static_cast<uint32_t>(info.outFlags)));
    return module;
}

LoadedModule::~LoadedModule() {
    if (entry_ != nullptr) {
        PF_OutData out{};
        // Setdown is sent before dlclose because the entry code lives inside the library.
        sendGlobal(entry_, PF_Cmd_GLOBAL_SETDOWN, out);   // nothing to do with a failure here
    }
    if (library_ != nullptr) dlclose(library_);
}

Result<std::shared_ptr<LoadedModule>> ModuleRegistry::open(const std::filesystem::path& file) {
    using R = Result<std::shared_ptr<LoadedModule>>;
    auto info = readModuleInfo(file);
    if (!info) return R::failure(info.error());
    return open(*info);
}

Result<std::shared_ptr<LoadedModule>> ModuleRegistry::open(const ModuleInfo& info) {
    std::error_code ec;
    // Canonical keys let different spellings of one path share a module; if canonicalisation
    // fails, the raw path is used.
    std::filesystem::path key = std::filesystem::weakly_canonical(info.path, ec);
    if (ec) key = info.path;
    // The registry holds only weak pointers, so it never keeps a module loaded; entries of
    // released modules are pruned here.
    std::erase_if(loaded_, [](const auto& entry) { return entry.second.expired(); });
    for (auto& [path, weak] : loaded_) {
        if (path == key) {
            if (auto module = weak.lock()) return module;
        }
    }
    auto module = LoadedModule::load(info);
    // Failed loads are not cached, so the next open of the same file tries again.
    if (module) loaded_.emplace_back(key, *module);
    return module;
}

}  // namespace tessaly::host
