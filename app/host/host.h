// The host side of the effect interface (platform/effect_api.h): finds effect
// modules in a folder, reads their property lists without running their code,
// loads them, and drives one effect instance through its whole life:
//
//   findModules / readModuleInfo      the `.pipl` section of each module file
//   ModuleRegistry::open               dlopen, "main", global setup (once per path)
//   EffectInstance::paramsSetup        keeps every definition; values start at defaults
//   EffectInstance::sequenceSetup      the instance's sequence handle
//   EffectInstance::setParam*          user values, checked against kind and valid range
//   EffectInstance::render             one frame: input layer -> output layer
//   EffectInstance::sequenceSetdown    (also flatten / re-setup)
//   ~EffectInstance, ~LoadedModule     setdown of what is left, global setdown, dlclose
//
// Every callback of the host tables is answered here. Nothing is global: a
// module's state lives in its LoadedModule, an instance's in its
// EffectInstance, whose address is the `effect_ref` the module hands back.
//
// Threads: none of these objects is thread-safe. Drive one module from one
// thread at a time; never overlap two renders of instances of one module.
//
// Errors: statuses a module returns come back unchanged as PF_Err. Failures of
// the host's own (a missing file, a damaged module, a bad value) come back as
// a Result whose message names the file or parameter and what would be valid.
// Nothing here throws except std::bad_alloc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/effect_api.h"

namespace tessaly::host {

// ---------------------------------------------------------------------------
// Results

// A value or a message saying what went wrong.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string message) { return Result(std::move(message), 0); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }   // empty when ok()

private:
    Result(std::string message, int) : error_(std::move(message)) {}
    std::optional<T> value_;
    std::string error_;
};

// Success or a message.
template <>
class Result<void> {
public:
    Result() = default;
    static Result failure(std::string message) {
        Result r;
        r.error_ = std::move(message);
        r.failed_ = true;
        return r;
    }
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Layers

// One 8-bit (0..255) or 16-bit (0..32768) pixel in the layer's own units.
struct Pixel {
    uint16_t alpha = 0, red = 0, green = 0, blue = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

uint16_t to16(uint8_t value);    // 0..255 -> 0..32768, rounded to nearest
uint8_t to8(uint16_t value);     // 0..32768 -> 0..255, rounded; above 32768 gives 255

// An owning image in the host's layout (see effect_api.h): rows of
// alpha, red, green, blue channels, `rowbytes` apart, with `rowbytes - packed`
// bytes of padding after each row. A 0 x 0 layer has no pixels (null data).
class Layer {
public:
    Layer() = default;
    // width, height >= 0; padding >= 0 bytes per row. Pixels and padding start zero.
    static Result<Layer> create(int32_t width, int32_t height, bool deep, int32_t padding = 0);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t rowbytes() const { return rowbytes_; }
    bool deep() const { return deep_; }
    int32_t bytesPerChannel() const { return deep_ ? 2 : 1; }
    int32_t packedRowBytes() const { return width_ * 4 * bytesPerChannel(); }
    bool empty() const { return storage_.empty(); }

    Pixel pixel(int32_t x, int32_t y) const;            // precondition: inside the layer
    void setPixel(int32_t x, int32_t y, Pixel p);       // precondition: inside the layer
    void fill(Pixel p);                                 // every pixel, not the padding
    void fillPadding(uint8_t byte);                     // every padding byte
    bool paddingIs(uint8_t byte) const;                 // every padding byte equals `byte`

    uint8_t* row(int32_t y) { return storage_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowbytes_); }
    const uint8_t* row(int32_t y) const { return storage_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(rowbytes_); }
    const std::vector<uint8_t>& bytes() const { return storage_; }   // rows and padding

    // The host's view of this layer; valid while the layer lives and is not resized.
    // The interface has no const layers: a module must not write to an input.
    PF_LayerDef view() const;

    Layer converted(bool deep) const;   // same pixels at the other depth (rounded), same padding

private:
    std::vector<uint8_t> storage_;
    int32_t width_ = 0, height_ = 0, rowbytes_ = 0;
    bool deep_ = false;
};

// ---------------------------------------------------------------------------
// Module files

// What a module file's property list says, read without loading its code.
struct ModuleInfo {
    std::filesystem::path path;
    std::string displayName;            // "name"
    std::string category;               // "catg"
    std::string matchName;              // "eMNA"
    std::string entryName;              // "wx86": the exported entry point
    uint32_t version = 0;               // "eVER": must equal global setup's my_version
    int32_t outFlags = 0;               // "eGLO": must equal global setup's out_flags
    std::vector<std::string> propertyKeys;   // every key in file order, e.g. "kind", "name", ...
};

// Reads one file's `.pipl` section. Fails with a message for a missing file,
// a file that is not a 64-bit ELF shared object, a damaged section table, or
// a property list that does not parse.
Result<ModuleInfo> readModuleInfo(const std::filesystem::path& file);

struct SkippedFile {
    std::filesystem::path path;
    std::string reason;
};
struct ModuleScan {
    std::vector<ModuleInfo> modules;    // sorted by path
    std::vector<SkippedFile> skipped;   // regular files without a valid property list
};
// Every regular file directly in `dir`. Fails only when `dir` cannot be read.
Result<ModuleScan> findModules(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Loaded modules

// One loaded module: dlopen'ed, entry point found, global setup sent. Its
// destructor sends global setdown and closes the library. Shared by every
// instance made from it (instances hold a shared_ptr).
class LoadedModule {
public:
    // Loads `info.path` and sends global setup; fails when the library does
    // not load, has no entry point, global setup fails, or the version or
    // out-flags it answers differ from its property list.
    static Result<std::shared_ptr<LoadedModule>> load(const ModuleInfo& info);
    // An entry point linked into this process instead of a module file (for
    // tests that need the effect's code in the process itself, e.g. to
    // inject allocation faults). Global setup and its checks are the same;
    // nothing is loaded or closed.
    static Result<std::shared_ptr<LoadedModule>> fromEntry(const ModuleInfo& info, PF_EntryFunc entry);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    const ModuleInfo& info() const { return info_; }
    PF_EntryFunc entry() const { return entry_; }
    uint32_t version() const { return version_; }   // as global setup answered
    int32_t outFlags() const { return outFlags_; }

private:
    LoadedModule() = default;
    static Result<std::shared_ptr<LoadedModule>> setUp(std::shared_ptr<LoadedModule> module, PF_EntryFunc entry);
    ModuleInfo info_;
    void* library_ = nullptr;
    PF_EntryFunc entry_ = nullptr;
    uint32_t version_ = 0;
    int32_t outFlags_ = 0;
};

// Loads each module file once and hands the same LoadedModule to every caller
// while someone still holds it.
class ModuleRegistry {
public:
    Result<std::shared_ptr<LoadedModule>> open(const std::filesystem::path& file);
    Result<std::shared_ptr<LoadedModule>> open(const ModuleInfo& info);

private:
    std::vector<std::pair<std::filesystem::path, std::weak_ptr<LoadedModule>>> loaded_;
};

// ---------------------------------------------------------------------------
// Effect instances

// One parameter definition as the module registered it, with the value a
// user set. `definition` holds the defaults; `value` has the same kind and
// carries the current value in its union. Texts are copied into the strings
// below; pointers in the PF_ParamDef copies point at them.
struct Param {
    int32_t index = 0;                  // host index: 0 is the input layer, definitions start at 1
    std::string name;
    PF_ParamType kind = PF_Param_NO_DATA;
    PF_ParamDef definition{};           // as received by add_param
    PF_ParamDef value{};                // current value
    std::string popupNames;             // popup: the '|'-separated entry texts
    std::vector<std::string> popupEntries;   // popup: may be fewer than num_choices
    std::string checkboxLabel;
};

struct RenderOptions {
    int32_t currentTime = 0;            // time_scale ticks; 0 or less restarts a simulation
    int32_t timeStep = 1;               // ticks per frame
    uint32_t timeScale = 30;            // ticks per second
    int32_t quality = PF_Quality_HI;
    int32_t layerWidth = 0;             // in_data width/height: the layer before
    int32_t layerHeight = 0;            //   downsampling; 0 takes the input's size
};

// Faults a test can make the host show the module.
struct FaultPlan {
    int32_t failAddParamAt = 0;         // the k-th add_param (1 = first) is refused; 0: never
    PF_Err addParamStatus = PF_Err_INTERNAL;   // the status it is refused with
    bool failNewHandle = false;         // host_new_handle returns null
    bool failCheckout = false;          // checkout_param returns PF_Err_INTERNAL (a check-in may follow: answered 0)
};

// What happened to the instance's handles and checkouts. Every fault is a
// message; a well-behaved module leaves `faults` empty.
struct HostReport {
    int32_t handlesCreated = 0;
    int32_t handlesDisposed = 0;
    int32_t handlesLive = 0;
    int32_t checkouts = 0;              // successful ones
    int32_t checkins = 0;               // including those after a failed check-out
    std::vector<std::string> faults;    // double dispose, unknown handle, unbalanced lock or checkout,
                                        // handles left after sequence setdown, ...
};

// One recorded checkout_param call.
struct CheckoutCall {
    int32_t index = 0;
    int32_t time = 0, timeStep = 0;
    uint32_t timeScale = 0;
};

// One effect applied to one layer. Not movable: its address is the
// `effect_ref` the module passes back to every callback.
class EffectInstance {
public:
    explicit EffectInstance(std::shared_ptr<LoadedModule> module);
    // Sends sequence setdown when the instance still has a sequence handle,
    // then disposes any handle the module left behind.
    ~EffectInstance();
    EffectInstance(const EffectInstance&) = delete;
    EffectInstance& operator=(const EffectInstance&) = delete;

    // A ready instance: parameter setup and sequence setup, any failure as a message.
    static Result<std::unique_ptr<EffectInstance>> create(std::shared_ptr<LoadedModule> module);

    const LoadedModule& module() const { return *module_; }
    void setFaults(const FaultPlan& faults) { faults_ = faults; }
    void setProgressObserver(std::function<void(int32_t current, int32_t total)> observer) {
        progress_ = std::move(observer);
    }

    // --- commands, in the order a host sends them; each returns the module's status
    PF_Err paramsSetup();               // clears earlier definitions first
    PF_Err sequenceSetup();
    PF_Err sequenceResetup();
    PF_Err sequenceFlatten();
    PF_Err sequenceSetdown();
    // One frame. Host-side refusals (layers of different depth, a layer
    // without pixels, no parameter setup yet) return PF_Err_BAD_PARAM with
    // lastError() saying why; the module is not called then.
    PF_Err render(const Layer& input, Layer& output, const RenderOptions& options = {});
    // Any other command with no layers (e.g. PF_Cmd_FRAME_SETUP, or values >= 16).
    PF_Err command(PF_Cmd cmd, void* extra = nullptr);
    const std::string& lastError() const { return lastError_; }

    // --- what parameter setup produced
    int32_t numParams() const { return numParams_; }           // out_data num_params
    const std::vector<Param>& params() const { return params_; }   // params()[i].index == i + 1
    const Param* param(int32_t index) const;                    // nullptr outside 1..numParams-1
    std::optional<int32_t> findParam(std::string_view name) const;   // first with this name
    const std::optional<PF_CustomUIInfo>& registeredUi() const { return ui_; }

    // --- user values. Each checks kind and valid range; the message names the
    // parameter and what would be valid, and the value is left unchanged.
    // setParam: slider (integer), fixed slider (its number), angle (degrees),
    // popup (1..num_choices), checkbox (0 or 1), layer (-1 own layer, 0 none).
    Result<void> setParam(int32_t index, double value);
    Result<void> setParamColor(int32_t index, PF_Pixel color);      // alpha, red, green, blue
    Result<void> setParamPoint(int32_t index, double x, double y);  // layer pixels
    // Text as a user types it: a number, "on"/"off", a popup entry text, a
    // colour "r,g,b" or "#rrggbb", a point "x,y".
    Result<void> setParamText(int32_t index, std::string_view text);
    std::string paramValueText(int32_t index) const;            // the current value, as setParamText reads it
    // A picture for a layer parameter instead of its default (null: back to the value's choice).
    Result<void> setLayerPicture(int32_t index, std::shared_ptr<const Layer> picture);

    // --- state the host keeps for the instance
    PF_Handle sequenceHandle() const { return sequence_; }
    uint32_t flatSequenceSize() const { return flatSize_; }
    std::vector<uint8_t> sequenceBytes() const;   // the handle's block; empty without a handle
    HostReport report() const;
    const std::vector<CheckoutCall>& checkoutLog() const { return checkoutLog_; }

    // --- the host's callbacks, recovering the instance from effect_ref
    // (implemented in callbacks.cpp; public so the tables can name them).
    struct Handle;
    struct Callbacks;

private:
    PF_Err call(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output, void* extra);
    PF_InData makeInData() const;
    void disposeAllHandles();

    friend struct Callbacks;
    uint32_t magic_;
    std::shared_ptr<LoadedModule> module_;
    PF_UtilCallbacks utils_{};                            // in_data->utils points here
    FaultPlan faults_;
    std::function<void(int32_t, int32_t)> progress_;
    std::vector<Param> params_;
    int32_t numParams_ = 0;
    int32_t addParamCalls_ = 0;
    std::optional<PF_CustomUIInfo> ui_;
    PF_Handle sequence_ = nullptr;
    uint32_t flatSize_ = 0;
    std::vector<std::unique_ptr<Handle>> handles_;
    HostReport counts_;
    std::vector<std::shared_ptr<const Layer>> pictures_;   // per param index; null = none given
    const Layer* currentInput_ = nullptr;                 // during render only
    RenderOptions currentOptions_;
    int32_t openCheckouts_ = 0;
    int32_t failedCheckouts_ = 0;                         // refused in this command; each may be checked in
    std::vector<CheckoutCall> checkoutLog_;
    std::string lastError_;
};

}  // namespace tessaly::host
