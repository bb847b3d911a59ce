// The effect interface between a host application and an effect module.
//
// This is our own declaration of the contract our effect modules are written
// against: one exported entry point `main`, called with a command selector
// and four records. It is plain C so that any host (our `tessaly` command,
// a frei0r bridge, a test) can drive a module without sharing a compiler or
// a runtime with it. Nothing may throw across it.
//
// Who calls what:
//   * The host calls `main` for one module from one thread at a time. Renders
//     of two instances of one effect never overlap; the module keeps settings
//     that every render overwrites before use.
//   * The module calls back into the host only through the tables in
//     `PF_InData` (`inter`, `utils`), only during the call it was handed them,
//     and passes `effect_ref` first to every callback except the ANSI ones.
//   * Pointers the host hands in (`params`, layers, `in_data`) are valid only
//     during that call. Sequence data lives in a host handle across calls.
//
// Units: times are integers counted in `time_scale` ticks per second
// (`current_time / time_scale` seconds). Fixed-point numbers are 16.16
// (`PF_Fixed`, value / 65536). Angles are degrees. Points are layer pixels.
//
// Pixels (`PF_LayerDef`): four channels per pixel in the order alpha, red,
// green, blue. 8-bit layers have one byte per channel (0..255). Layers with
// `PF_WorldFlag_DEEP` have one 16-bit word per channel, 0..32768 (not 65535).
// `data` points at the first byte of the top-left pixel; row y starts
// `y * rowbytes` bytes further; bytes between the last pixel of a row and the
// next row belong to the host.
//
//   data -> | A R G B | A R G B | ... width pixels ... | padding |
//           | A R G B | ...                                       |  <- data + rowbytes
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t PF_Err;     // host status: 0 success, negative failure
typedef int32_t PF_Fixed;   // 16.16 fixed point
typedef int32_t PF_Cmd;     // command selector, see PF_Cmd_*
typedef int32_t PF_ParamIndex;

enum {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = -108,   // the host could not supply memory or a handle
    PF_Err_BAD_PARAM = -1000,      // a parameter, layer or size the module cannot use
    PF_Err_INTERNAL = -1001,       // a host-side failure reported to the module
    PF_Err_INVALID_CALLBACK = -1002,   // the host left a callback the module needs empty
};

// Command selectors, in the order and with the values hosts send them.
enum {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_UNUSED_0 = 2,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_RESETUP = 6,
    PF_Cmd_SEQUENCE_FLATTEN = 7,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_DO_DIALOG = 9,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_NUM_CMDS = 16,          // every value from here on is ignored
};

// Out-flags a module answers at global setup (`out_data->out_flags`).
enum {
    PF_OutFlag_NON_PARAM_VARY = 0x4,                    // renders differ with nothing but time
    PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 0x10,   // flatten before saving
    PF_OutFlag_USE_OUTPUT_EXTENT = 0x40,
    PF_OutFlag_PIX_INDEPENDENT = 0x400,
    PF_OutFlag_CUSTOM_UI = 0x8000,
    PF_OutFlag_DEEP_COLOR_AWARE = 0x2000000,            // renders 16-bit layers
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 0x4000000,
};

// Packed module version (`my_version`, and `eVER` in the property list):
//   bits 31..19 version | 18..15 subversion | 14..11 fix level | 10..9 stage | 8..0 build
enum { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };
#define PF_VERSION(vers, subvers, bugvers, stage, build)                                   \
    ((uint32_t)(((uint32_t)(vers) << 19) | (((uint32_t)(subvers) & 0xF) << 15) |           \
                (((uint32_t)(bugvers) & 0xF) << 11) | (((uint32_t)(stage) & 0x3) << 9) |     \
                ((uint32_t)(build) & 0x1FF)))

enum { PF_Quality_LO = 0, PF_Quality_HI = 1 };

enum { PF_WorldFlag_DEEP = 0x1 };   // 16 bits per channel, 0..32768

enum { PF_PlatData_MAIN_WND = 0 };  // get_platform_data: the host's main window

// Opaque host objects. A handle is a movable block the host owns; lock it
// to get its address, which stays put until it is unlocked.
typedef struct PF_HandleRecord* PF_Handle;
typedef struct PF_EffectRecord* PF_ProgPtr;   // identifies one effect instance to the host

// One layer: pixels and geometry, see the picture at the top.
typedef struct PF_LayerDef {
    void* data;            // first byte of the top-left pixel; null when the layer has no pixels
    int32_t rowbytes;      // bytes from one row to the next, >= width * 4 * bytes per channel
    int32_t width;         // pixels
    int32_t height;        // pixels
    int32_t world_flags;   // PF_WorldFlag_*
} PF_LayerDef;

typedef struct PF_Pixel {   // one 8-bit colour as a parameter carries it
    uint8_t alpha, red, green, blue;
} PF_Pixel;

// Parameter kinds. Values are this interface's own.
typedef int32_t PF_ParamType;
enum {
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,        // 32-bit integer
    PF_Param_FIX_SLIDER = 2,    // 16.16 fixed point
    PF_Param_ANGLE = 3,         // degrees, 16.16 fixed point
    PF_Param_CHECKBOX = 4,      // byte 0 or 1
    PF_Param_COLOR = 5,         // PF_Pixel
    PF_Param_POINT = 6,         // x, y in layer pixels, 16.16 fixed point
    PF_Param_POPUP = 7,         // 1-based choice number
    PF_Param_NO_DATA = 8,       // carries a custom panel only
    PF_Param_GROUP_START = 9,
    PF_Param_GROUP_END = 10,
};

enum { PF_LayerDefault_MYSELF = -1, PF_LayerDefault_NONE = 0 };

// Definition flags (`flags`).
enum { PF_ParamFlag_COLLAPSE_TWIRLY = 0x1 };
// User-interface flags (`ui_flags`).
enum { PF_PUI_CONTROL = 2 };   // the module draws the parameter's control area itself

enum { PF_MAX_PARAM_NAME_LEN = 32 };   // bytes including the terminating zero

typedef struct PF_SliderDef {           // PF_Param_SLIDER
    int32_t value;
    int32_t valid_min, valid_max;       // what the host accepts when a value is typed
    int32_t slider_min, slider_max;     // what the control spans
    int32_t dflt;
} PF_SliderDef;

typedef struct PF_FixedSliderDef {      // PF_Param_FIX_SLIDER, all numbers 16.16
    PF_Fixed value;
    PF_Fixed valid_min, valid_max;
    PF_Fixed slider_min, slider_max;
    PF_Fixed dflt;
    int16_t precision;                  // decimal places shown
    int16_t display_flags;              // 0: a plain number
} PF_FixedSliderDef;

typedef struct PF_AngleDef {            // PF_Param_ANGLE, degrees 16.16
    PF_Fixed value;
    PF_Fixed dflt;
} PF_AngleDef;

typedef struct PF_CheckBoxDef {         // PF_Param_CHECKBOX
    uint8_t value;                      // 0 or 1
    uint8_t dflt;
    const char* label;                  // text beside the box; the module's, must outlive the definition
} PF_CheckBoxDef;

typedef struct PF_PopupDef {            // PF_Param_POPUP
    int32_t value;                      // 1-based
    int16_t num_choices;
    int16_t dflt;
    const char* names;                  // entries separated by '|'; may name fewer than num_choices
} PF_PopupDef;

typedef struct PF_ColorDef {            // PF_Param_COLOR
    PF_Pixel value;
    PF_Pixel dflt;
} PF_ColorDef;

typedef struct PF_PointDef {            // PF_Param_POINT, layer pixels 16.16
    PF_Fixed x_value, y_value;
    PF_Fixed x_dflt, y_dflt;
    uint8_t restrict_bounds;            // 1: the host keeps the point inside the layer
} PF_PointDef;

typedef struct PF_LayerParamDef {       // PF_Param_LAYER
    PF_LayerDef layer;                  // filled by a check-out; no pixels otherwise
    int32_t dflt;                       // PF_LayerDefault_*
} PF_LayerParamDef;

typedef union PF_ParamDefUnion {
    PF_LayerParamDef ld;
    PF_SliderDef sd;
    PF_FixedSliderDef fs;
    PF_AngleDef ad;
    PF_CheckBoxDef bd;
    PF_ColorDef cd;
    PF_PointDef td;
    PF_PopupDef pd;
} PF_ParamDefUnion;

// One parameter: its definition at setup, its value at render.
typedef struct PF_ParamDef {
    PF_ParamType param_type;
    char name[PF_MAX_PARAM_NAME_LEN];
    int32_t flags;                      // PF_ParamFlag_*
    int32_t ui_flags;                   // PF_PUI_*
    int16_t ui_width, ui_height;        // custom control area in pixels
    PF_ParamDefUnion u;
} PF_ParamDef;

// Custom user-interface registration (register_ui).
enum { PF_CustomEFlag_COMP = 0x1, PF_CustomEFlag_LAYER = 0x2, PF_CustomEFlag_EFFECT = 0x4 };
typedef struct PF_CustomUIInfo {
    int32_t events;                     // PF_CustomEFlag_* the module wants
    int32_t comp_ui_width, comp_ui_height, comp_ui_alignment;
    int32_t layer_ui_width, layer_ui_height, layer_ui_alignment;
    int32_t preview_ui_width, preview_ui_height, preview_ui_alignment;
} PF_CustomUIInfo;

// Callbacks into the host. Each returns the host's status where it has one.
typedef struct PF_InteractCallbacks {
    // Appends a definition when index is -1. Non-zero: the host refused it.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def);
    PF_Err (*register_ui)(PF_ProgPtr effect_ref, const PF_CustomUIInfo* info);
    // Fills *param with parameter `index` at time what_time (in time_scale
    // ticks); a layer's pixels stay valid until checkin_param.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, int32_t what_time,
                             int32_t time_step, uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    // Reports that `current` of `total` units of work are done.
    PF_Err (*progress)(PF_ProgPtr effect_ref, int32_t current, int32_t total);
} PF_InteractCallbacks;

typedef struct PF_ANSICallbacks {
    char* (*strcpy)(char* dst, const char* src);
} PF_ANSICallbacks;

typedef struct PF_UtilCallbacks {
    PF_ANSICallbacks ansi;
    PF_Handle (*host_new_handle)(PF_ProgPtr effect_ref, uint64_t size);   // null: out of memory
    void* (*host_lock_handle)(PF_ProgPtr effect_ref, PF_Handle handle);
    void (*host_unlock_handle)(PF_ProgPtr effect_ref, PF_Handle handle);
    void (*host_dispose_handle)(PF_ProgPtr effect_ref, PF_Handle handle);
    // which = PF_PlatData_MAIN_WND writes the main window's handle (or null) to *data.
    PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, int32_t which, void* data);
} PF_UtilCallbacks;

typedef struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;       // first argument of every callback
    int32_t quality;             // PF_Quality_*
    int32_t current_time;        // time_scale ticks
    int32_t time_step;           // ticks from one frame to the next
    uint32_t time_scale;         // ticks per second
    int32_t width, height;       // the layer's size in pixels (before any downsampling)
    PF_Handle sequence_data;     // this instance's handle, or null
} PF_InData;

typedef struct PF_OutData {
    uint32_t my_version;         // packed version, global setup
    int32_t out_flags;           // PF_OutFlag_*, global setup
    int32_t num_params;          // parameter setup: definitions + 1 for the input layer
    PF_Handle sequence_data;     // sequence commands: the handle the host keeps for the instance
    uint32_t flat_sdata_size;    // bytes of sequence data
} PF_OutData;

// The entry point every module exports under the name "main". `params[0]` is
// the input layer (its `u.ld.layer`); `params[i]` the i-th definition's value.
// `extra` carries the event record of PF_Cmd_EVENT and is null otherwise.
typedef PF_Err (*PF_EntryFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                               PF_ParamDef* params[], PF_LayerDef* output, void* extra);

#ifdef __cplusplus
}
#endif
