// One effect instance: the commands a host sends it, and the callbacks it
// answers while a command runs.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "app/host/host.h"

namespace tessaly::host {
namespace {

// Marks a live EffectInstance, so that a stray effect_ref is caught before use.
constexpr uint32_t kInstanceMagic = 0x54534C59;   // "TSLY"
// Largest block host_new_handle hands out.
constexpr uint64_t kMaxHandleBytes = uint64_t{1} << 30;

// Builds the label every failure message starts with. For example, a parameter named Radius at
// index 3 gives "\"Radius\" (parameter 3)".
std::string quoted(const Param& p) {
    return "\"" + p.name + "\" (parameter " + std::to_string(p.index) + ")";
}

// Formats with %g, so at most six significant digits are kept: 0.5 gives "0.5" and 1234.5678 gives
// "1234.57". The 32-byte buffer holds any %g form of a double.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Reads a 16.16 fixed-point value. For example, 98304 / 65536 gives 1.5.
double fromFixed(PF_Fixed v) { return static_cast<double>(v) / 65536.0; }

// The whole text must be one number. from_chars takes no leading whitespace or '+', so " 3" and
// "+3" fail, and so does empty text. "nan" and "inf" parse but are then refused by the isfinite
// test.
std::optional<double> parseNumber(std::string_view text) {
    double v = 0;
    // Structured binding of std::from_chars. `end` is where parsing stopped, and it must reach the
    // end of the text for the number to count.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string lower(std::string_view text) {
    std::string s(text);
    // Each char is cast to unsigned char first, because std::tolower is undefined for negative
    // values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Always returns at least one part. Empty text gives one empty part, "a||b" gives "a", "", "b",
// and a trailing separator gives a trailing empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        // When no separator is left, substr with npos takes the rest of the text as the last part.
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// A definition's value fields set to its defaults, the way a host starts a fresh instance.
void resetToDefault(PF_ParamDef& d) {
    // Only the value fields change. For a layer the chosen default (dflt) is kept and the layer
    // view is emptied. Kinds not listed here are left as they are.
    switch (d.param_type) {
        case PF_Param_SLIDER: d.u.sd.value = d.u.sd.dflt; break;
        case PF_Param_FIX_SLIDER: d.u.fs.value = d.u.fs.dflt; break;
        case PF_Param_ANGLE: d.u.ad.value = d.u.ad.dflt; break;
        case PF_Param_CHECKBOX: d.u.bd.value = d.u.bd.dflt; break;
        case PF_Param_COLOR: d.u.cd.value = d.u.cd.dflt; break;
        case PF_Param_POINT:
            d.u.td.x_value = d.u.td.x_dflt;
            d.u.td.y_value = d.u.td.y_dflt;
            break;
        case PF_Param_POPUP: d.u.pd.value = d.u.pd.dflt; break;
        case PF_Param_LAYER: d.u.ld.layer = PF_LayerDef{}; break;
        default: break;
    }
}

// Points the texts of a definition copy at the strings the Param owns.
void pointTexts(PF_ParamDef& d, const Param& p) {
    // Must run after every copy of a PF_ParamDef. The copied text pointers still point at the
    // strings of the Param they came from. Only popup and checkbox definitions carry texts.
    if (d.param_type == PF_Param_POPUP) d.u.pd.names = p.popupNames.c_str();
    if (d.param_type == PF_Param_CHECKBOX) d.u.bd.label = p.checkboxLabel.c_str();
}

}  // namespace

// The address of this record is the PF_Handle the module receives (see newHandle). Because of
// that, every lookup compares addresses through Callbacks::find.
struct EffectInstance::Handle {
    std::unique_ptr<uint8_t[]> block;   // zero-filled; released at dispose
    uint64_t size = 0;
    int32_t locks = 0;
    // Disposed records stay in handles_ for the instance's whole life. So a PF_Handle value is
    // never handed out twice while the instance lives.
    bool disposed = false;              // kept after dispose so a second dispose is recognised
};

// The host's callback tables. Each recovers the instance from effect_ref,
// never throws, and records misuse in the instance's report.
struct EffectInstance::Callbacks {
    // Returns null for a null ref or one whose magic does not match. The destructor sets magic_ to
    // 0 as its last step.
    static EffectInstance* from(PF_ProgPtr ref) {
        auto* self = reinterpret_cast<EffectInstance*>(ref);
        return self != nullptr && self->magic_ == kInstanceMagic ? self : nullptr;
    }

    // A linear search over every handle ever made, disposed ones included. A null handle never
    // matches, because every owned record has a real address.
    static Handle* find(EffectInstance& self, PF_Handle h) {
        for (auto& owned : self.handles_)
            if (reinterpret_cast<PF_Handle>(owned.get()) == h) return owned.get();
        return nullptr;
    }

    // Swallows allocation failure so that the noexcept callbacks never throw. The message is then
    // lost.
    static void fault(EffectInstance& self, std::string message) {
        try {
            self.counts_.faults.push_back(std::move(message));
        } catch (...) {
        }
    }

    // The checks run in a fixed order: fault plan, index, name, kind. The fault plan counts calls,
    // not definitions. With failAddParamAt = 2, the second call is refused and params_ keeps one
    // entry, so the third call is accepted as definition 2.
    static PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return PF_Err_INTERNAL;
        try {
            ++self->addParamCalls_;
            // addParamCalls_ rises before the comparison, so the first call compares 1. A
            // failAddParamAt of 0 therefore never matches.
            if (self->faults_.failAddParamAt == self->addParamCalls_) return self->faults_.addParamStatus;
            const int32_t next = static_cast<int32_t>(self->params_.size()) + 1;
            // Only appending is allowed. With two definitions kept, index 3 or -1 is accepted,
            // while 2 or 4 is refused and recorded as a fault.
            if (def == nullptr || (index != -1 && index != next)) {
                fault(*self, "add_param: definition " + std::to_string(next) +
                                 (def == nullptr ? " is null" : " at index " + std::to_string(index) +
                                                                    "; the host only appends (-1)"));
                return PF_Err_BAD_PARAM;
            }
            // The name must hold a terminator inside its fixed array; otherwise copying it into
            // p.name could read past the array.
            if (std::memchr(def->name, 0, sizeof def->name) == nullptr) {
                fault(*self, "add_param: the name of definition " + std::to_string(next) + " is not terminated");
                return PF_Err_BAD_PARAM;
            }
            // Only kinds whose values lie numerically between PF_Param_LAYER and
            // PF_Param_GROUP_END are accepted.
            if (def->param_type < PF_Param_LAYER || def->param_type > PF_Param_GROUP_END) {
                fault(*self, "add_param: definition " + std::to_string(next) + " has unknown kind " +
                                 std::to_string(def->param_type));
                return PF_Err_BAD_PARAM;
            }
            Param p;
            p.index = next;
            p.name = def->name;
            p.kind = def->param_type;
            p.definition = *def;
            if (p.kind == PF_Param_POPUP) {
                if (def->u.pd.names != nullptr) p.popupNames = def->u.pd.names;
                for (std::string_view entry : split(p.popupNames, '|')) p.popupEntries.emplace_back(entry);
                if (p.popupNames.empty()) p.popupEntries.clear();
            }
            if (p.kind == PF_Param_CHECKBOX && def->u.bd.label != nullptr) p.checkboxLabel = def->u.bd.label;
            // value starts as a full copy of the definition, ranges and texts included. Only its
            // value fields are then reset to the defaults.
            p.value = p.definition;
            resetToDefault(p.value);
            self->params_.push_back(std::move(p));
            // Strings move with their Param (short ones inside it) when the
            // vector grows: point every copy at its string's current home.
            for (Param& kept : self->params_) {
                pointTexts(kept.definition, kept);
                pointTexts(kept.value, kept);
            }
            return PF_Err_NONE;
        } catch (...) {
            // Allocation failure is answered with out-of-memory. In that case the definition is
            // not kept, because push_back either adds the whole Param or nothing.
            return PF_Err_OUT_OF_MEMORY;
        }
    }

    // The last registration wins. It is stored by copy and cleared at the next paramsSetup.
    static PF_Err registerUi(PF_ProgPtr ref, const PF_CustomUIInfo* info) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return PF_Err_INTERNAL;
        if (info == nullptr) return PF_Err_BAD_PARAM;
        self->ui_ = *info;
        return PF_Err_NONE;
    }

    // Every call is logged before any check, refused calls included. If logging itself fails,
    // *param is left untouched; on every later failure the module sees a zeroed definition.
    static PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, int32_t time, int32_t step, uint32_t scale,
                                PF_ParamDef* param) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return PF_Err_INTERNAL;
        if (param == nullptr) return PF_Err_BAD_PARAM;
        try {
            self->checkoutLog_.push_back({index, time, step, scale});
        } catch (...) {
            return PF_Err_OUT_OF_MEMORY;
        }
        *param = PF_ParamDef{};
        if (self->faults_.failCheckout) {
            // The count is cleared when the command returns (see call), so a refused checkout can
            // only be checked in during the same command.
            ++self->failedCheckouts_;   // the module may still check it in
            return PF_Err_INTERNAL;
        }
        // Index 0 is the input layer and 1..params_.size() are the definitions; anything else is a
        // recorded fault.
        if (index < 0 || index > static_cast<int32_t>(self->params_.size())) {
            fault(*self, "checkout_param: no parameter " + std::to_string(index));
            return PF_Err_BAD_PARAM;
        }
        const Layer* layer = nullptr;
        if (index == 0) {
            param->param_type = PF_Param_LAYER;
            // Outside render currentInput_ is null, so a checkout of index 0 then gives an empty
            // layer view.
            layer = self->currentInput_;
        } else {
            const Param& p = self->params_[static_cast<std::size_t>(index - 1)];
            *param = p.value;
            // A layer parameter resolves in order: a picture given through setLayerPicture, then
            // the input layer when the default is MYSELF, otherwise an empty view.
            if (p.kind == PF_Param_LAYER) {
                const auto at = static_cast<std::size_t>(index);
                if (at < self->pictures_.size() && self->pictures_[at])
                    layer = self->pictures_[at].get();
                else if (p.value.u.ld.dflt == PF_LayerDefault_MYSELF)
                    layer = self->currentInput_;
            }
        }
        // The view is taken now, so it shows the picture or input as it is at checkout time.
        if (param->param_type == PF_Param_LAYER) param->u.ld.layer = layer ? layer->view() : PF_LayerDef{};
        // openCheckouts_ must come back to 0 through check-ins before the command returns.
        // Otherwise call() records a fault and resets it.
        ++self->openCheckouts_;
        ++self->counts_.checkouts;
        return PF_Err_NONE;
    }

    // Check-ins are counted, not matched to a particular checkout. After one successful and one
    // refused checkout, the first check-in closes the open one and the second uses up the refused
    // one.
    static PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return PF_Err_INTERNAL;
        if (param == nullptr) return PF_Err_BAD_PARAM;
        if (self->openCheckouts_ == 0 && self->failedCheckouts_ > 0) {
            // A check-in after a failed check-out is allowed and answered 0.
            --self->failedCheckouts_;
            ++self->counts_.checkins;
            return PF_Err_NONE;
        }
        if (self->openCheckouts_ == 0) {
            fault(*self, "checkin_param without a checkout");
            return PF_Err_BAD_PARAM;
        }
        --self->openCheckouts_;
        ++self->counts_.checkins;
        // Clears the layer view in the module's copy, so it no longer points at the host's pixels.
        if (param->param_type == PF_Param_LAYER) param->u.ld.layer = PF_LayerDef{};   // released
        return PF_Err_NONE;
    }

    // With no observer set, the call succeeds. An exception from the observer becomes
    // PF_Err_INTERNAL. current and total are passed on unchecked.
    static PF_Err progress(PF_ProgPtr ref, int32_t current, int32_t total) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return PF_Err_INTERNAL;
        if (!self->progress_) return PF_Err_NONE;
        try {
            self->progress_(current, total);
        } catch (...) {
            return PF_Err_INTERNAL;
        }
        return PF_Err_NONE;
    }

    // Names go into PF_ParamDef::name: never more than PF_MAX_PARAM_NAME_LEN
    // bytes with the terminator; a longer source is cut.
    static char* ansiStrcpy(char* dst, const char* src) noexcept {
        if (dst == nullptr) return dst;
        std::size_t n = 0;
        if (src != nullptr)
            while (n + 1 < PF_MAX_PARAM_NAME_LEN && src[n] != '\0') ++n;
        if (n > 0) std::memmove(dst, src, n);
        dst[n] = '\0';
        return dst;
    }

    // Returns null, recording no fault, when the fault plan asks for it, when size exceeds 1 GiB
    // (1 << 30 bytes), or when allocation fails.
    static PF_Handle newHandle(PF_ProgPtr ref, uint64_t size) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr || self->faults_.failNewHandle || size > kMaxHandleBytes) return nullptr;
        auto h = std::unique_ptr<Handle>(new (std::nothrow) Handle());
        if (!h) return nullptr;
        // The trailing () zero-fills the block. A size of 0 still allocates one byte so the block
        // is non-null, but size stays 0, so sequenceBytes of such a handle is empty.
        h->block.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
        if (!h->block) return nullptr;
        h->size = size;
        try {
            self->handles_.push_back(std::move(h));
        } catch (...) {
            return nullptr;
        }
        ++self->counts_.handlesCreated;
        // The record is owned by a unique_ptr, so its address does not move when handles_ grows.
        // That keeps the PF_Handle value valid.
        return reinterpret_cast<PF_Handle>(self->handles_.back().get());
    }

    // Locks nest: each lock adds one and needs its own unlock. Every lock returns the same block
    // address.
    static void* lockHandle(PF_ProgPtr ref, PF_Handle handle) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return nullptr;
        Handle* h = find(*self, handle);
        if (h == nullptr || h->disposed) {
            fault(*self, h ? "lock of a disposed handle" : "lock of an unknown handle");
            return nullptr;
        }
        ++h->locks;
        return h->block.get();
    }

    // An unlock of a handle with no locks is recorded as a fault, and the count stays at 0.
    static void unlockHandle(PF_ProgPtr ref, PF_Handle handle) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return;
        Handle* h = find(*self, handle);
        if (h == nullptr || h->disposed) {
            fault(*self, h ? "unlock of a disposed handle" : "unlock of an unknown handle");
        } else if (h->locks == 0) {
            fault(*self, "unlock of a handle that is not locked");
        } else {
            --h->locks;
        }
    }

    // A locked handle is still disposed after its fault is recorded. The record stays, marked
    // disposed, so a second dispose of the same value is recognised.
    static void disposeHandle(PF_ProgPtr ref, PF_Handle handle) noexcept {
        EffectInstance* self = from(ref);
        if (self == nullptr) return;
        Handle* h = find(*self, handle);
        if (h == nullptr || h->disposed) {
            fault(*self, h ? "second dispose of a handle" : "dispose of an unknown handle");
            return;
        }
        if (h->locks != 0) fault(*self, "dispose of a locked handle");
        h->block.reset();
        h->disposed = true;
        ++self->counts_.handlesDisposed;
    }

    // Only PF_PlatData_MAIN_WND is answered, by writing a null pointer into `data`. The caller
    // must supply room for a void*.
    static PF_Err platformData(PF_ProgPtr ref, int32_t which, void* data) noexcept {
        if (from(ref) == nullptr) return PF_Err_INTERNAL;
        if (data == nullptr || which != PF_PlatData_MAIN_WND) return PF_Err_BAD_PARAM;
        void* window = nullptr;   // this host has no main window
        std::memcpy(data, &window, sizeof window);
        return PF_Err_NONE;
    }
};

// ---------------------------------------------------------------------------

EffectInstance::EffectInstance(std::shared_ptr<LoadedModule> module)
    : magic_(kInstanceMagic), module_(std::move(module)) {
    // utils_ is a member, so each instance has its own table, and makeInData hands out its
    // address.
    utils_.ansi.strcpy = &Callbacks::ansiStrcpy;
    utils_.host_new_handle = &Callbacks::newHandle;
    utils_.host_lock_handle = &Callbacks::lockHandle;
    utils_.host_unlock_handle = &Callbacks::unlockHandle;
    utils_.host_dispose_handle = &Callbacks::disposeHandle;
    utils_.get_platform_data = &Callbacks::platformData;
}

// Setdown is sent only while the module holds a sequence handle. disposeAllHandles runs
// afterwards, so the module gets the chance to dispose its own handles first. magic_ is cleared
// last.
EffectInstance::~EffectInstance() {
    if (sequence_ != nullptr) sequenceSetdown();
    disposeAllHandles();
    magic_ = 0;
}

// Frees every block still held and counts it as disposed. No fault is recorded here.
void EffectInstance::disposeAllHandles() {
    for (auto& h : handles_) {
        if (!h->disposed) {
            h->block.reset();
            h->disposed = true;
            ++counts_.handlesDisposed;
        }
    }
}

// The name is copied before the module pointer is moved into the instance. On failure the instance
// is destroyed, which still sends sequence setdown if the module had answered a sequence handle.
Result<std::unique_ptr<EffectInstance>> EffectInstance::create(std::shared_ptr<LoadedModule> module) {
    using R = Result<std::unique_ptr<EffectInstance>>;
    const std::string name = module->info().displayName;
    auto instance = std::make_unique<EffectInstance>(std::move(module));
    if (PF_Err err = instance->paramsSetup())
        return R::failure(name + ": parameter setup failed with status " + std::to_string(err));
    if (PF_Err err = instance->sequenceSetup())
        return R::failure(name + ": sequence setup failed with status " + std::to_string(err));
    return instance;
}

// Built fresh for every command. Outside render currentOptions_ holds the defaults: time 0, step
// 1, scale 30 and high quality. Width and height stay 0 unless call() sets them during render.
PF_InData EffectInstance::makeInData() const {
    PF_InData in{};
    in.inter.add_param = &Callbacks::addParam;
    in.inter.register_ui = &Callbacks::registerUi;
    in.inter.checkout_param = &Callbacks::checkoutParam;
    in.inter.checkin_param = &Callbacks::checkinParam;
    in.inter.progress = &Callbacks::progress;
    // The module receives a pointer it may not write through; the table is
    // the instance's own, so a misbehaving module harms only itself.
    in.utils = const_cast<PF_UtilCallbacks*>(&utils_);
    // The instance's own address is the effect_ref; Callbacks::from turns it back into the
    // instance.
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(const_cast<EffectInstance*>(this));
    in.quality = currentOptions_.quality;
    in.current_time = currentOptions_.currentTime;
    in.time_step = currentOptions_.timeStep;
    in.time_scale = currentOptions_.timeScale;
    in.sequence_data = sequence_;
    return in;
}

// The module's status is returned unchanged, but the bookkeeping below runs whatever status it
// returned.
PF_Err EffectInstance::call(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output, void* extra) {
    PF_InData in = makeInData();
    if (currentInput_ != nullptr) {
        // A layerWidth of 0 or less takes the input's own width. For example, with a 640-pixel
        // input and layerWidth 1280, in_data width is 1280.
        in.width = currentOptions_.layerWidth > 0 ? currentOptions_.layerWidth : currentInput_->width();
        in.height = currentOptions_.layerHeight > 0 ? currentOptions_.layerHeight : currentInput_->height();
    }
    PF_OutData out{};
    out.sequence_data = sequence_;
    out.flat_sdata_size = flatSize_;
    out.num_params = numParams_;
    PF_Err err = module_->entry()(cmd, &in, &out, params, output, extra);

    // num_params is taken from the module only during parameter setup; every other command's
    // answer is ignored.
    if (cmd == PF_Cmd_PARAMS_SETUP) numParams_ = out.num_params;
    // A new sequence handle is accepted only if it is null or a live handle the host made;
    // otherwise the old one is kept. Setdown that disposes the handle and answers null is accepted
    // without a fault.
    if (out.sequence_data != sequence_) {
        Handle* h = Callbacks::find(*this, out.sequence_data);
        if (out.sequence_data != nullptr && (h == nullptr || h->disposed))
            Callbacks::fault(*this, "command " + std::to_string(cmd) + " answered a sequence handle the host never made");
        else
            sequence_ = out.sequence_data;
    }
    // This catches a module that disposed the sequence handle but answered the same value; the
    // host then forgets the handle.
    if (sequence_ != nullptr) {
        Handle* h = Callbacks::find(*this, sequence_);
        if (h == nullptr || h->disposed) {
            Callbacks::fault(*this, "command " + std::to_string(cmd) + " disposed the sequence handle but kept it");
            sequence_ = nullptr;
        }
    }
    // flat_sdata_size is copied back after every command, not only after flatten.
    flatSize_ = out.flat_sdata_size;
    if (cmd == PF_Cmd_SEQUENCE_SETDOWN) {
        // Counts every live handle, the sequence handle included if the module kept it. A module
        // that disposes its sequence handle but keeps one scratch handle gets "left 1 handle(s)".
        const auto live = std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return !h->disposed; });
        if (live != 0)
            Callbacks::fault(*this, "sequence setdown left " + std::to_string(live) + " handle(s) undisposed");
    }
    // Refused checkouts may be checked in only within the command that made them.
    failedCheckouts_ = 0;
    if (openCheckouts_ != 0) {
        Callbacks::fault(*this, "command " + std::to_string(cmd) + " returned with " + std::to_string(openCheckouts_) +
                                    " parameter(s) still checked out");
        openCheckouts_ = 0;
    }
    return err;
}

// Earlier definitions, pictures, UI and call counts are dropped, so a repeated setup starts from
// nothing.
PF_Err EffectInstance::paramsSetup() {
    params_.clear();
    pictures_.clear();
    ui_.reset();
    addParamCalls_ = 0;
    numParams_ = 0;
    PF_Err err = call(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr);
    // pictures_ gets one slot per host index, slot 0 being the input, so pictures_[i] belongs to
    // parameter i. It is sized even after a failed setup, for whatever definitions were kept.
    pictures_.resize(params_.size() + 1);
    // A failed setup leaves numParams_ at 0, so render refuses until a setup succeeds.
    if (err != PF_Err_NONE) numParams_ = 0;
    return err;
}

PF_Err EffectInstance::sequenceSetup() { return call(PF_Cmd_SEQUENCE_SETUP, nullptr, nullptr, nullptr); }
PF_Err EffectInstance::sequenceResetup() { return call(PF_Cmd_SEQUENCE_RESETUP, nullptr, nullptr, nullptr); }
PF_Err EffectInstance::sequenceFlatten() { return call(PF_Cmd_SEQUENCE_FLATTEN, nullptr, nullptr, nullptr); }
PF_Err EffectInstance::sequenceSetdown() { return call(PF_Cmd_SEQUENCE_SETDOWN, nullptr, nullptr, nullptr); }
PF_Err EffectInstance::command(PF_Cmd cmd, void* extra) { return call(cmd, nullptr, nullptr, extra); }

PF_Err EffectInstance::render(const Layer& input, Layer& output, const RenderOptions& options) {
    lastError_.clear();
    auto refuse = [this](std::string why) {
        lastError_ = std::move(why);
        return PF_Err_BAD_PARAM;
    };
    // num_params counts the input layer too. For example, three accepted add_param calls need
    // num_params 4.
    if (numParams_ == 0) return refuse("render before a successful parameter setup");
    if (numParams_ != static_cast<int32_t>(params_.size()) + 1)
        return refuse("the module reported " + std::to_string(numParams_) + " parameters but registered " +
                      std::to_string(params_.size() + 1));
    if (input.empty() || output.empty()) return refuse("render needs an input and an output layer with pixels");
    if (input.deep() != output.deep())
        return refuse(std::string("input is ") + (input.deep() ? "16" : "8") + "-bit but output is " +
                      (output.deep() ? "16" : "8") + "-bit; both must have the same depth");
    // A time scale of 0 is refused here, before the module is called.
    if (options.timeScale == 0) return refuse("time scale must be at least 1 tick per second");

    // The module gets copies, so its writes to them never change the user values in params_.
    std::vector<PF_ParamDef> values(params_.size() + 1);
    std::vector<PF_ParamDef*> pointers(values.size());
    values[0].param_type = PF_Param_LAYER;
    // In the array, slot 0 carries the input's view. Layer definitions carry an empty view,
    // because resetToDefault cleared it; their pixels come only through checkout_param.
    values[0].u.ld.layer = input.view();
    values[0].u.ld.dflt = PF_LayerDefault_MYSELF;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        values[i + 1] = params_[i].value;
        pointTexts(values[i + 1], params_[i]);
    }
    for (std::size_t i = 0; i < values.size(); ++i) pointers[i] = &values[i];
    PF_LayerDef out = output.view();

    // The input and options are set only for this call and reset afterwards. This keeps checkouts
    // and in_data of later commands from reaching this frame's layer.
    currentInput_ = &input;
    currentOptions_ = options;
    PF_Err err = call(PF_Cmd_RENDER, pointers.data(), &out, nullptr);
    currentInput_ = nullptr;
    currentOptions_ = RenderOptions{};
    return err;
}

// ---------------------------------------------------------------------------
// Parameters

const Param* EffectInstance::param(int32_t index) const {
    // Bounded by the definitions actually kept in params_.
    if (index < 1 || index > static_cast<int32_t>(params_.size())) return nullptr;
    return &params_[static_cast<std::size_t>(index - 1)];
}

// Exact, case-sensitive match; the first of several equal names wins.
std::optional<int32_t> EffectInstance::findParam(std::string_view name) const {
    for (const Param& p : params_)
        if (p.name == name) return p.index;
    return std::nullopt;
}

// Ranges come from the definition, and a refused value leaves the current one untouched. For a
// slider with valid range 0..100, 50 is stored, while 50.5 and 101 are refused.
Result<void> EffectInstance::setParam(int32_t index, double v) {
    using R = Result<void>;
    const Param* found = param(index);
    if (found == nullptr)
        return R::failure("no parameter " + std::to_string(index) + "; parameters run from 1 to " +
                          std::to_string(params_.size()));
    Param& p = params_[static_cast<std::size_t>(index - 1)];
    const std::string who = quoted(p);
    if (!std::isfinite(v)) return R::failure(who + " needs a finite number");
    const bool whole = v == std::trunc(v);
    PF_ParamDefUnion& u = p.value.u;
    const PF_ParamDefUnion& d = p.definition.u;
    switch (p.kind) {
        case PF_Param_SLIDER:
            if (!whole || v < d.sd.valid_min || v > d.sd.valid_max)
                return R::failure(who + " takes whole numbers from " + std::to_string(d.sd.valid_min) + " to " +
                                  std::to_string(d.sd.valid_max) + "; got " + number(v));
            u.sd.value = static_cast<int32_t>(v);
            return {};
        case PF_Param_FIX_SLIDER: {
            const double lo = fromFixed(d.fs.valid_min), hi = fromFixed(d.fs.valid_max);
            // Compared in fixed units, and still as a double, so an out-of-range value is refused
            // before any cast. For example, 1.5 becomes 98304.
            const double fixed = std::round(v * 65536.0);
            if (fixed < d.fs.valid_min || fixed > d.fs.valid_max)
                return R::failure(who + " takes numbers from " + number(lo) + " to " + number(hi) + "; got " + number(v));
            u.fs.value = static_cast<PF_Fixed>(fixed);
            return {};
        }
        case PF_Param_ANGLE:
            // The bound keeps the fixed value inside int32: 32767 * 65536 = 2147418112, below
            // 2147483647.
            if (std::fabs(v) >= 32767.0)
                return R::failure(who + " takes angles between -32767 and 32767 degrees; got " + number(v));
            u.ad.value = static_cast<PF_Fixed>(std::round(v * 65536.0));
            return {};
        case PF_Param_POPUP:
            if (!whole || v < 1 || v > d.pd.num_choices)
                return R::failure(who + " takes a choice from 1 to " + std::to_string(d.pd.num_choices) + "; got " +
                                  number(v));
            u.pd.value = static_cast<int32_t>(v);
            return {};
        case PF_Param_CHECKBOX:
            if (v != 0 && v != 1) return R::failure(who + " is a checkbox: 0 (off) or 1 (on); got " + number(v));
            u.bd.value = static_cast<uint8_t>(v);
            return {};
        case PF_Param_LAYER:
            // The choice is stored in dflt, which checkoutParam reads to decide between the input
            // layer and none.
            if (v != -1 && v != 0)   // PF_LayerDefault_MYSELF, PF_LayerDefault_NONE
                return R::failure(who + " is a layer: -1 (the effect's own layer) or 0 (none); got " + number(v));
            u.ld.dflt = static_cast<int32_t>(v);
            return {};
        case PF_Param_COLOR: return R::failure(who + " is a colour: give red,green,blue");
        case PF_Param_POINT: return R::failure(who + " is a point: give x,y");
        default: return R::failure(who + " holds no value");
    }
}

// Stores all four channels, alpha included. No range check is needed, since each channel is 8
// bits.
Result<void> EffectInstance::setParamColor(int32_t index, PF_Pixel color) {
    const Param* p = param(index);
    if (p == nullptr || p->kind != PF_Param_COLOR)
        return Result<void>::failure(p ? quoted(*p) + " is not a colour" : "no parameter " + std::to_string(index));
    params_[static_cast<std::size_t>(index - 1)].value.u.cd.value = color;
    return {};
}

Result<void> EffectInstance::setParamPoint(int32_t index, double x, double y) {
    const Param* p = param(index);
    if (p == nullptr || p->kind != PF_Param_POINT)
        return Result<void>::failure(p ? quoted(*p) + " is not a point" : "no parameter " + std::to_string(index));
    // Same bound as angles, so that x * 65536 and y * 65536 fit in a PF_Fixed.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 32767.0 || std::fabs(y) >= 32767.0)
        return Result<void>::failure(quoted(*p) + " takes coordinates between -32767 and 32767 pixels");
    PF_PointDef& td = params_[static_cast<std::size_t>(index - 1)].value.u.td;
    td.x_value = static_cast<PF_Fixed>(std::round(x * 65536.0));
    td.y_value = static_cast<PF_Fixed>(std::round(y * 65536.0));
    return {};
}

// Words are matched case-insensitively, then the text falls back to a number, which goes through
// setParam's range checks.
Result<void> EffectInstance::setParamText(int32_t index, std::string_view text) {
    using R = Result<void>;
    const Param* p = param(index);
    // For an invalid index, setParam builds the "no parameter" failure.
    if (p == nullptr) return setParam(index, 0);   // the same "no parameter" message
    const std::string who = quoted(*p);
    const std::string word = lower(text);
    switch (p->kind) {
        case PF_Param_CHECKBOX:
            if (word == "on" || word == "true" || word == "yes" || word == "1") return setParam(index, 1);
            if (word == "off" || word == "false" || word == "no" || word == "0") return setParam(index, 0);
            return R::failure(who + " is a checkbox: on or off; got \"" + std::string(text) + "\"");
        case PF_Param_POPUP: {
            // Entry texts are tried before numbers. With entries "4|2", the text "2" picks choice
            // 2 and "4" picks choice 1. Empty entries are skipped.
            for (std::size_t i = 0; i < p->popupEntries.size(); ++i)
                if (!p->popupEntries[i].empty() && lower(p->popupEntries[i]) == word)
                    return setParam(index, static_cast<double>(i + 1));
            if (auto v = parseNumber(text)) return setParam(index, *v);
            return R::failure(who + " takes one of \"" + p->popupNames + "\" or a choice from 1 to " +
                              std::to_string(p->definition.u.pd.num_choices) + "; got \"" + std::string(text) + "\"");
        }
        // There is no return after "self" and "none", so other text falls through to the number
        // parse, where "-1" and "0" are accepted.
        case PF_Param_LAYER:
            if (word == "self" || word == "myself") return setParam(index, PF_LayerDefault_MYSELF);
            if (word == "none") return setParam(index, PF_LayerDefault_NONE);
            break;
        case PF_Param_COLOR: {
            PF_Pixel c = p->value.u.cd.value;   // alpha is kept
            // Exactly seven characters with a leading '#'. For example, "#ff8000" gives 0xff8000,
            // that is red 255, green 128, blue 0; the casts keep the low 8 bits after each shift.
            if (text.size() == 7 && text[0] == '#') {
                unsigned value = 0;
                auto [end, ec] = std::from_chars(text.data() + 1, text.data() + 7, value, 16);
                if (ec == std::errc() && end == text.data() + 7) {
                    c.red = static_cast<uint8_t>(value >> 16);
                    c.green = static_cast<uint8_t>(value >> 8);
                    c.blue = static_cast<uint8_t>(value);
                    return setParamColor(index, c);
                }
            } else if (auto parts = split(text, ','); parts.size() == 3) {
                uint8_t channel[3];
                bool good = true;
                for (std::size_t i = 0; i < 3; ++i) {
                    auto v = parseNumber(parts[i]);
                    // Once a part fails, the following parts are not stored; channel[] is read
                    // only when every part passed.
                    good = good && v && *v >= 0 && *v <= 255 && *v == std::trunc(*v);
                    if (good) channel[i] = static_cast<uint8_t>(*v);
                }
                if (good) {
                    c.red = channel[0];
                    c.green = channel[1];
                    c.blue = channel[2];
                    return setParamColor(index, c);
                }
            }
            return R::failure(who + " is a colour: red,green,blue each 0..255, or #rrggbb; got \"" +
                              std::string(text) + "\"");
        }
        case PF_Param_POINT: {
            // from_chars takes no whitespace, so "3,4" works but "3, 4" fails on the second part.
            auto parts = split(text, ',');
            if (parts.size() == 2) {
                auto x = parseNumber(parts[0]), y = parseNumber(parts[1]);
                if (x && y) return setParamPoint(index, *x, *y);
            }
            return R::failure(who + " is a point: x,y in pixels; got \"" + std::string(text) + "\"");
        }
        default: break;
    }
    // Sliders, fixed sliders, angles and layer numbers end here. Kinds that hold no value get
    // setParam's "holds no value" message.
    auto v = parseNumber(text);
    if (!v) return R::failure(who + " needs a number; got \"" + std::string(text) + "\"");
    return setParam(index, *v);
}

// Returns an empty string for an unknown index. Fixed values are shown through %g, so 98304 gives
// "1.5", but long values are rounded to six significant digits.
std::string EffectInstance::paramValueText(int32_t index) const {
    const Param* p = param(index);
    if (p == nullptr) return "";
    const PF_ParamDefUnion& u = p->value.u;
    switch (p->kind) {
        case PF_Param_SLIDER: return std::to_string(u.sd.value);
        case PF_Param_FIX_SLIDER: return number(fromFixed(u.fs.value));
        case PF_Param_ANGLE: return number(fromFixed(u.ad.value));
        case PF_Param_POPUP: {
            const auto i = static_cast<std::size_t>(u.pd.value);
            // A popup shows its entry text when that entry exists and is non-empty; otherwise it
            // shows the choice number.
            if (i >= 1 && i <= p->popupEntries.size() && !p->popupEntries[i - 1].empty()) return p->popupEntries[i - 1];
            return std::to_string(u.pd.value);
        }
        case PF_Param_CHECKBOX: return u.bd.value ? "on" : "off";
        case PF_Param_COLOR:
            return std::to_string(u.cd.value.red) + "," + std::to_string(u.cd.value.green) + "," +
                   std::to_string(u.cd.value.blue);
        case PF_Param_POINT: return number(fromFixed(u.td.x_value)) + "," + number(fromFixed(u.td.y_value));
        case PF_Param_LAYER:
            // A picture set through setLayerPicture is reported as "picture", before the self/none
            // choice.
            if (static_cast<std::size_t>(index) < pictures_.size() && pictures_[static_cast<std::size_t>(index)])
                return "picture";
            return u.ld.dflt == PF_LayerDefault_MYSELF ? "self" : "none";
        default: return "";
    }
}

// paramsSetup sizes pictures_ to one slot per host index, so any valid layer index has a slot. A
// null picture returns the parameter to its self/none choice. The shared_ptr keeps the picture
// alive while it is set.
Result<void> EffectInstance::setLayerPicture(int32_t index, std::shared_ptr<const Layer> picture) {
    const Param* p = param(index);
    if (p == nullptr || p->kind != PF_Param_LAYER)
        return Result<void>::failure(p ? quoted(*p) + " is not a layer" : "no parameter " + std::to_string(index));
    pictures_[static_cast<std::size_t>(index)] = std::move(picture);
    return {};
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> EffectInstance::sequenceBytes() const {
    // Copies `size` bytes from the handle's block. A missing or disposed handle, or one made with
    // size 0, gives an empty vector.
    Handle* h = Callbacks::find(const_cast<EffectInstance&>(*this), sequence_);
    if (h == nullptr || h->disposed) return {};
    return std::vector<uint8_t>(h->block.get(), h->block.get() + h->size);
}

HostReport EffectInstance::report() const {
    HostReport r = counts_;
    // The live count is derived when the report is read, from the created and disposed counters.
    r.handlesLive = r.handlesCreated - r.handlesDisposed;
    return r;
}

}  // namespace tessaly::host
