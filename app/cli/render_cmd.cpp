// `tessaly render` and `tessaly demo`: everything a run needs is checked
// first (effect, values, input files, output folder), then frames are
// rendered in order from time 0, one render call each, and written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "app/cli/builtin_picture.h"
#include "app/cli/commands.h"
#include "app/cli/contact_sheet.h"
#include "app/cli/frames.h"
#include "app/cli/param_text.h"
#include "app/cli/png_io.h"
#include "app/cli/progress.h"

namespace tessaly::cli {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultFrames = 90;   // for a still picture or the built-in one: three seconds at 30 fps

// Image (RGBA, 0..65535) into a host layer (ARGB, 0..255 or 0..32768).
host::Layer toLayer(const Image& image, bool deep) {
    // The layer is exactly the image's size; a failed create becomes a UserError that names that
    // size.
    host::Result<host::Layer> made = host::Layer::create(image.width, image.height, deep);
    if (!made) throw UserError{"cannot make a " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                               " layer: " + made.error()};
    host::Layer layer = std::move(*made);
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = layer.row(y);
        // Each image row holds width * 4 channel values; the offset is computed in size_t so large
        // images do not overflow int.
        const uint16_t* src = &image.pixels[static_cast<size_t>(y) * image.width * 4];
        for (int x = 0; x < image.width; ++x, src += 4) {
            // RGBA to ARGB: a pixel (r, g, b, a) becomes {a, r, g, b} before conversion.
            const uint16_t argb[4] = {src[3], src[0], src[1], src[2]};
            for (int c = 0; c < 4; ++c) {
                if (deep) {
                    uint16_t v = toDeep(argb[c]);
                    // Deep layers store two bytes per channel, so channel c of pixel x starts at
                    // byte (x * 4 + c) * 2; memcpy writes it without assuming the row is aligned
                    // for uint16_t.
                    std::memcpy(row + (x * 4 + c) * 2, &v, 2);
                } else {
                    row[x * 4 + c] = to8(argb[c]);
                }
            }
        }
    }
    return layer;
}

// Inverse of toLayer: the image takes the layer's size, and each channel is widened with fromDeep
// or from8 according to the layer's depth.
Image fromLayer(const host::Layer& layer) {
    Image image = makeImage(layer.width(), layer.height());
    for (int y = 0; y < layer.height(); ++y) {
        const uint8_t* row = layer.row(y);
        uint16_t* dst = &image.pixels[static_cast<size_t>(y) * image.width * 4];
        for (int x = 0; x < layer.width(); ++x, dst += 4) {
            uint16_t argb[4];
            for (int c = 0; c < 4; ++c) {
                if (layer.deep()) {
                    uint16_t v;
                    std::memcpy(&v, row + (x * 4 + c) * 2, 2);
                    argb[c] = fromDeep(v);
                } else {
                    argb[c] = from8(row[x * 4 + c]);
                }
            }
            // ARGB back to RGBA: argb {a, r, g, b} is stored as r, g, b, a.
            dst[0] = argb[1], dst[1] = argb[2], dst[2] = argb[3], dst[3] = argb[0];
        }
    }
    return image;
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Where the frames of a run come from.
struct Input {
    // builtin is the default and stays when no input is given; the other fields matter only for
    // the kind their comments name.
    enum Kind { builtin, still, sequence } kind = builtin;
    std::string text;           // as given
    FramePattern pattern;       // sequence
    int firstOnDisk = 0;        // sequence: the file that frame 0 reads
    int available = 0;          // sequence: consecutive files from firstOnDisk
    Image picture;              // still
    int width = kBuiltinWidth, height = kBuiltinHeight, bitDepth = 8;

    // Frame numbers are shifted by firstOnDisk: when the files start at 101, frame 0 reads 101 and
    // frame 5 reads 106, formatted by the pattern.
    std::string fileFor(int frame) const { return formatFrame(pattern, firstOnDisk + frame); }
};

Input openInput(const std::string& text) {
    Input in;
    in.text = text;
    // An empty input keeps the built-in picture with its default size and 8-bit depth.
    if (text.empty()) return in;
    std::string error;
    if (!parseFramePattern(text, in.pattern, error)) throw UserError{"input " + error};
    // A '/' after the number would put the number in a folder name; all frames must live in one
    // folder.
    if (in.pattern.suffix.find('/') != std::string::npos)
        throw UserError{"input " + text + ": the frame number must be in the file name, not in a folder name"};
    // A name without a frame number is a single still picture, read in full now; its header gives
    // the size and bit depth.
    if (!in.pattern.numbered) {
        PngHeader header;
        if (!readPng(text, in.picture, error, &header)) throw UserError{error};
        in.kind = Input::still;
        in.width = header.width, in.height = header.height, in.bitDepth = header.bitDepth;
        return in;
    }
    in.kind = Input::sequence;
    // Numbering starts at the first number found on disk, which need not be 0.
    std::optional<int> first = firstFrameOnDisk(in.pattern);
    if (!first) throw UserError{"no files match the input sequence " + text};
    in.firstOnDisk = *first;
    std::error_code ec;
    while (fs::exists(in.fileFor(in.available), ec)) ++in.available;
    return in;
}

// Every file the frames 0..last will read exists and has one size.
void checkSequence(Input& in, int last) {
    std::string error;
    PngHeader firstHeader;
    // Only headers are read, for frames 0..last rather than frames.first..last, because rendering
    // always starts at frame 0 and reads each of those files.
    for (int frame = 0; frame <= last; ++frame) {
        std::string file = in.fileFor(frame);
        std::error_code ec;
        if (!fs::exists(file, ec))
            throw UserError{"input sequence " + in.text + ": " + file + " is missing (frame " + std::to_string(frame) +
                            " reads it; the sequence starts at " + in.fileFor(0) + ")"};
        PngHeader header;
        if (!readPngHeader(file, header, error)) throw UserError{error};
        // Frame 0 sets the reference size; the bit depth of later files is not compared.
        if (frame == 0) {
            firstHeader = header;
        } else if (header.width != firstHeader.width || header.height != firstHeader.height) {
            throw UserError{"input sequence " + in.text + ": " + file + " is " + sizeText(header.width, header.height) +
                            " but " + in.fileFor(0) + " is " + sizeText(firstHeader.width, firstHeader.height) +
                            "; every picture of a sequence must have one size"};
        }
    }
    // Frame 0's size and depth become the input's, and runRender uses them as the default size and
    // to choose deep layers.
    in.width = firstHeader.width, in.height = firstHeader.height, in.bitDepth = firstHeader.bitDepth;
}

// Creates the folder when needed and proves it takes a new file.
void checkWritableFolder(const fs::path& folder) {
    std::error_code ec;
    // An empty folder, as from a pattern with no directory part, means the current directory.
    fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw UserError{"cannot create the output folder " + dir.string() + ": " + ec.message()};
    }
    if (!fs::is_directory(dir, ec)) throw UserError{"output folder " + dir.string() + " is not a folder"};
    // The probe name carries the process id, so two runs in one folder do not pick the same name.
    std::string probe = (dir / (".tessaly-probe-" + std::to_string(getpid()))).string();
    // O_EXCL makes the open fail when the file already exists, so an existing file is never opened
    // or truncated; the probe is removed right after.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw UserError{"cannot write into the output folder " + dir.string() + ": " + std::strerror(errno)};
    ::close(fd);
    ::unlink(probe.c_str());
}

// Everything a run needs, checked before the first render.
struct Plan {
    std::string label;
    Input input;
    FrameRange frames;
    FrameRate rate;
    int width = 0, height = 0;             // the layer at full resolution
    int downsample = 1;
    int layerWidth = 0, layerHeight = 0;   // what is rendered and written: 1/downsample
    bool deep = false;
    int32_t quality = PF_Quality_HI;
    // False with --discard: frames are still rendered and timed, but nothing is written and no
    // output folder is checked.
    bool write = true;
    FramePattern output;
    std::string sheetPath;                 // demo: contact sheet of the run
};

struct RunResult {
    std::vector<double> renderMs;          // one per render call, frames 0..last
};

// The --set values and the reflection layer, applied in order.
void applySettings(host::EffectInstance& instance, const Plan& plan, const std::vector<std::string>& sets,
                   const std::string& reflection) {
    // Every --set is split at its first '=' before any value is applied, so a malformed one fails
    // first; the value may contain more '=' signs.
    std::vector<std::pair<std::string, std::string>> assignments;
    for (const std::string& set : sets) {
        size_t eq = set.find('=');
        if (eq == std::string::npos)
            throw UserError{"--set \"" + set + "\": write NAME=VALUE, e.g. --set \"Mesh size=60\""};
        assignments.emplace_back(set.substr(0, eq), set.substr(eq + 1));
    }
    if (!reflection.empty()) {
        // The first layer parameter in the instance's list receives --reflection.
        auto layerParam = std::find_if(instance.params().begin(), instance.params().end(),
                                       [](const host::Param& p) { return p.kind == PF_Param_LAYER; });
        if (layerParam == instance.params().end())
            throw UserError{"--reflection: " + instance.module().info().displayName + " has no layer parameter"};
        // The reflection is queued after every --set, named by its parameter index as text, so it
        // goes through the same findParam lookup.
        assignments.emplace_back(std::to_string(layerParam->index), reflection);
    }
    for (const auto& [name, rawValue] : assignments) {
        const std::string where = "--set \"" + name + "=" + rawValue + "\": ";
        int32_t index = 0;
        std::string error;
        if (!findParam(instance.params(), name, index, error)) throw UserError{where + error};
        const host::Param& p = *instance.param(index);
        if (!isSettable(p.kind))
            throw UserError{where + "\"" + p.name + "\" is a " + kindName(p.kind) + " and holds no value"};
        std::string value = trim(rawValue);
        std::string word = lower(value);
        // For a layer parameter, the words self, myself and none (in any case, after trimming) go
        // to setParamText like other values; anything else is read as a PNG path.
        if (p.kind == PF_Param_LAYER && word != "self" && word != "myself" && word != "none") {
            // A layer by file, scaled like the input when rendering at reduced resolution.
            Image picture;
            if (!readPng(value, picture, error)) throw UserError{where + error};
            // Division rounded up: a 1000-pixel picture at --downsample 3 becomes (1000 + 2) / 3 =
            // 334 pixels; max keeps at least one.
            int w = std::max(1, (picture.width + plan.downsample - 1) / plan.downsample);
            int h = std::max(1, (picture.height + plan.downsample - 1) / plan.downsample);
            auto layer = std::make_shared<host::Layer>(toLayer(resizeImage(picture, w, h), plan.deep));
            host::Result<void> set = instance.setLayerPicture(index, std::move(layer));
            if (!set) throw UserError{where + set.error()};
            // The layer is already set, so setParamText is skipped.
            continue;
        }
        host::Result<void> set = instance.setParamText(index, value);
        if (!set) throw UserError{where + set.error()};
    }
}

// The frame files this run writes must not exist yet, unless --force.
void checkOverwrites(const Plan& plan, bool force) {
    // Nothing to check with --discard, or when --force allows overwriting.
    if (!plan.write || force) return;
    std::vector<std::string> existing;
    std::error_code ec;
    // Only frames first..last are written, so only their names are tested; each existing one is
    // collected for the count in the message.
    for (int frame = plan.frames.first; frame <= plan.frames.last; ++frame)
        if (std::string file = formatFrame(plan.output, frame); fs::exists(file, ec)) existing.push_back(file);
    if (existing.empty()) return;
    std::string message = existing[0] + " already exists";
    // With three existing files the message reads "<first> already exists (and 2 more frames)".
    if (existing.size() > 1) message += " (and " + std::to_string(existing.size() - 1) + " more frames)";
    throw UserError{message + "; add --force to overwrite, or write elsewhere with -o"};
}

RunResult renderFrames(host::EffectInstance& instance, const Plan& plan, Progress& progress) {
    RunResult result;
    // Picks are positions counted from frames.first and matched at the write step below; with no
    // sheet path nothing is picked.
    std::vector<int> sheetPicks = plan.sheetPath.empty() ? std::vector<int>{} : sheetFrames(plan.frames.count(), 12);
    std::vector<SheetFrame> sheet;
    // Thumbnails are a quarter of the layer each way, at least one pixel.
    const int thumbWidth = std::max(1, plan.layerWidth / 4), thumbHeight = std::max(1, plan.layerHeight / 4);

    host::Layer stillLayer;
    // A still or built-in picture is converted once and reused for every frame; a sequence is read
    // frame by frame inside the loop.
    if (plan.input.kind != Input::sequence) {
        // The built-in picture is drawn at full size, then resized to the layer size like any
        // still.
        Image picture = plan.input.kind == Input::still ? plan.input.picture : builtinPicture(plan.width, plan.height);
        stillLayer = toLayer(resizeImage(picture, plan.layerWidth, plan.layerHeight), plan.deep);
    }
    // One output layer serves every frame; each result is copied out by fromLayer before the next
    // render overwrites it.
    host::Result<host::Layer> made = host::Layer::create(plan.layerWidth, plan.layerHeight, plan.deep);
    if (!made) throw UserError{"cannot make the output layer: " + made.error()};
    host::Layer output = std::move(*made);

    // The observer holds progress by reference and is cleared after the loop, once no render can
    // call it.
    instance.setProgressObserver([&progress](int32_t current, int32_t total) { progress.work(current, total); });
    // The count is last + 1, not frames.count(), because frames before frames.first are rendered
    // too.
    progress.begin(plan.label, plan.frames.last + 1);
    // Rendering runs from frame 0 whatever frames.first is; earlier frames are timed and shown but
    // not written.
    for (int frame = 0; frame <= plan.frames.last; ++frame) {
        host::Layer sequenceLayer;
        if (plan.input.kind == Input::sequence) {
            Image picture;
            std::string error;
            if (!readPng(plan.input.fileFor(frame), picture, error)) {
                // end() closes an open bar line first, so the error message does not land
                // mid-line.
                progress.end();
                throw UserError{error + " (frame " + std::to_string(frame) + ")"};
            }
            sequenceLayer = toLayer(resizeImage(picture, plan.layerWidth, plan.layerHeight), plan.deep);
        }
        // The still layer lives for the whole loop, the sequence layer for one iteration; the
        // reference picks whichever holds this frame's input.
        const host::Layer& input = plan.input.kind == Input::sequence ? sequenceLayer : stillLayer;

        host::RenderOptions options;
        // Time is the frame times timeStep: frame 10 at a step of 2 gives 20, and runRender has
        // checked that the last frame's product fits in an int.
        options.currentTime = frame * plan.rate.timeStep;   // frame 0 is time 0: the effect starts afresh
        options.timeStep = plan.rate.timeStep;
        options.timeScale = plan.rate.timeScale;
        options.quality = plan.quality;
        // The full-resolution size is passed while the buffers are 1/downsample of it, so the two
        // differ whenever --downsample is above 1.
        options.layerWidth = plan.width;
        options.layerHeight = plan.height;
        auto start = std::chrono::steady_clock::now();
        PF_Err status = instance.render(input, output, options);
        // ms covers the render call alone, not PNG reading, conversion or writing.
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (status != PF_Err_NONE) {
            progress.end();
            // The instance's last error is appended only when it has one, and the error carries
            // kExitRenderFailed as its exit code.
            std::string why = instance.lastError().empty() ? "" : ": " + instance.lastError();
            throw UserError{plan.label + " failed on frame " + std::to_string(frame) + " with status " +
                                std::to_string(status) + why,
                            kExitRenderFailed};
        }
        // Every rendered frame is timed, including those before frames.first, so --stats covers
        // frames 0..last.
        result.renderMs.push_back(ms);

        std::string written;
        if (plan.write && frame >= plan.frames.first) {
            Image picture = fromLayer(output);
            written = formatFrame(plan.output, frame);
            std::string error;
            // Deep layers are written as 16-bit PNG, the others as 8-bit.
            if (!writePng(written, picture, plan.deep ? 16 : 8, error)) {
                progress.end();
                throw UserError{error + " (frame " + std::to_string(frame) + ")"};
            }
            // frame - frames.first turns the frame number into the position that sheetFrames
            // picked from.
            if (std::find(sheetPicks.begin(), sheetPicks.end(), frame - plan.frames.first) != sheetPicks.end())
                sheet.push_back({frame, resizeImage(picture, thumbWidth, thumbHeight)});
        }
        // written stays empty for frames that were not written, and frameDone then prints no file
        // name.
        progress.frameDone(frame, ms, written);
    }
    progress.end();
    instance.setProgressObserver(nullptr);

    // Only demo plans set sheetPath; the sheet is written after all frames, at 8 bits.
    if (!plan.sheetPath.empty()) {
        std::string error;
        if (!writePng(plan.sheetPath, contactSheet(sheet, 4), 8, error)) throw UserError{error};
    }
    return result;
}

void printStats(const Plan& plan, const RunResult& run) {
    // A copy is sorted, so the run's own order stays intact.
    std::vector<double> ms = run.renderMs;
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    // The median is the middle value for an odd count, else the mean of the two middle ones:
    // sorted {3, 5, 8, 10} gives (5 + 8) / 2 = 6.5.
    double median = n % 2 ? ms[n / 2] : 0.5 * (ms[n / 2 - 1] + ms[n / 2]);
    std::printf("%s: %zu frames at %s, %d-bit, %s quality: render time per frame median %.2f ms, min %.2f ms, "
                "max %.2f ms\n",
                plan.label.c_str(), n, sizeText(plan.layerWidth, plan.layerHeight).c_str(), plan.deep ? 16 : 8,
                plan.quality == PF_Quality_HI ? "high" : "draft", median, ms.front(), ms.back());
}

}  // namespace

int runRender(const CommonOptions& common, const RenderArgs& args) {
    std::string error;
    Plan plan;
    // Option values first: they fail fastest.
    bool framesGiven = !args.frames.empty();
    // Without --frames, the range is filled in once the input is known.
    if (framesGiven && !parseFrameRange(args.frames, plan.frames, error)) throw UserError{error};
    if (!parseFrameRate(args.fps, plan.rate, error)) throw UserError{error};
    int sizeW = 0, sizeH = 0;
    // A size of 0 means no --size was given, and the input decides.
    if (!args.size.empty() && !parseSize(args.size, sizeW, sizeH, error)) throw UserError{error};
    if (args.depth != 0 && args.depth != 8 && args.depth != 16)
        throw UserError{"--depth " + std::to_string(args.depth) + ": give 8 or 16"};
    if (args.quality != "high" && args.quality != "draft")
        throw UserError{"--quality \"" + args.quality + "\": give draft or high"};
    // Only high and draft get this far; draft maps to PF_Quality_LO.
    plan.quality = args.quality == "high" ? PF_Quality_HI : PF_Quality_LO;
    if (args.downsample < 1 || args.downsample > 64) throw UserError{"--downsample: give a whole number from 1 to 64"};
    plan.downsample = args.downsample;
    plan.write = !args.discard;
    // The output pattern is checked here, before the effect is resolved.
    if (plan.write) {
        if (args.output.empty()) throw UserError{"give -o PATTERN for the frames (e.g. -o out/frame_%04d.png), or --discard"};
        if (!parseFramePattern(args.output, plan.output, error)) throw UserError{"-o " + error};
        if (plan.output.suffix.find('/') != std::string::npos)
            throw UserError{"-o " + args.output + ": the frame number must be in the file name, not in a folder name"};
    }

    host::ModuleInfo info = resolveEffect(common, args.effect);
    plan.label = info.displayName;

    // The input, and from it the frames and size.
    plan.input = openInput(args.input);
    // Defaults: the whole run of consecutive files for a sequence, otherwise 90 frames (0..89).
    if (!framesGiven)
        plan.frames = plan.input.kind == Input::sequence ? FrameRange{0, plan.input.available - 1}
                                                         : FrameRange{0, kDefaultFrames - 1};
    // Files are checked only up to the last frame the run renders, so a longer sequence on disk is
    // fine.
    if (plan.input.kind == Input::sequence) checkSequence(plan.input, plan.frames.last);
    // --size overrides the input's size; inputs are later resized to the layer size derived from
    // it.
    plan.width = sizeW ? sizeW : plan.input.width;
    plan.height = sizeH ? sizeH : plan.input.height;
    // Division rounded up: 1921 at --downsample 4 gives (1921 + 3) / 4 = 481; at 1 it is the width
    // itself.
    plan.layerWidth = std::max(1, (plan.width + plan.downsample - 1) / plan.downsample);
    plan.layerHeight = std::max(1, (plan.height + plan.downsample - 1) / plan.downsample);
    // An effect that does not declare deep colour gets 8-bit layers; asking
    // for 16 bits explicitly is an error rather than a silent downgrade.
    const bool deepCapable = (info.outFlags & PF_OutFlag_DEEP_COLOR_AWARE) != 0;
    if (args.depth == 16 && !deepCapable) throw UserError{info.displayName + " renders 8 bits per channel only"};
    // Deep layers only for a capable effect: --depth 16 asks for them, --depth 8 refuses them, and
    // without --depth a 16-bit input picks them; the built-in picture counts as 8-bit.
    plan.deep = deepCapable && (args.depth ? args.depth == 16 : plan.input.bitDepth == 16);
    // The product is formed in long long, so the check itself cannot overflow int.
    if (static_cast<long long>(plan.frames.last) * plan.rate.timeStep > INT_MAX)
        throw UserError{"frame " + std::to_string(plan.frames.last) + " lies beyond the host's time range at --fps " +
                        args.fps};

    // The output: a number in the name when more than one frame is written,
    // a folder that takes files, and no frame overwritten unasked.
    if (plan.write) {
        // An unnumbered -o is accepted for a single frame only.
        if (!plan.output.numbered && plan.frames.count() > 1)
            throw UserError{"-o " + args.output + " has no frame number but " + std::to_string(plan.frames.count()) +
                            " frames would be written; put %04d in the name (e.g. out/frame_%04d.png)"};
        // The number sits in the file name, so every frame shares the first frame's folder and one
        // check covers them all.
        checkWritableFolder(fs::path(formatFrame(plan.output, plan.frames.first)).parent_path());
        checkOverwrites(plan, args.force);
    }

    // The effect is opened only after all option, input and output checks have passed.
    std::unique_ptr<host::EffectInstance> instance = openEffect(info);
    // Settings come after openEffect because they need the instance's parameter list.
    applySettings(*instance, plan, args.sets, args.reflection);

    // Progress goes to stderr, which keeps stdout for --stats and the demo summary.
    Progress progress(chooseProgressMode(common.quiet, stderr), stderr);
    RunResult run = renderFrames(*instance, plan, progress);
    if (args.stats) printStats(plan, run);
    return kExitOk;
}

int runDemo(const CommonOptions& common, const std::string& folder, int frames, const std::string& size) {
    std::string error;
    int width = 0, height = 0;
    if (!parseSize(size, width, height, error)) throw UserError{error};
    if (frames < 1 || frames > 100000) throw UserError{"--frames: give a count from 1 to 100000"};
    std::vector<host::ModuleInfo> modules = findEffects(common);
    int exitCode = kExitOk;   // the first failure's
    std::vector<std::string> summary;
    for (const host::ModuleInfo& info : modules) {
        Plan plan;
        plan.label = info.displayName;
        // A demo plan renders the built-in picture at full resolution, 8-bit and high quality, and
        // writes every frame from 0.
        plan.frames = {0, frames - 1};
        plan.width = plan.layerWidth = width;
        plan.height = plan.layerHeight = height;
        std::string dir = (fs::path(folder) / shortName(info)).string();
        // Each module gets its own folder under `folder`.
        plan.output = {dir + "/frame_", ".png", 4, true, true};   // <dir>/frame_%04d.png
        // The contact sheet sits beside the module's folder, not inside it.
        plan.sheetPath = (fs::path(folder) / (shortName(info) + "-sheet.png")).string();
        try {
            checkWritableFolder(dir);
            std::unique_ptr<host::EffectInstance> instance = openEffect(info);
            Progress progress(chooseProgressMode(common.quiet, stderr), stderr);
            renderFrames(*instance, plan, progress);
            summary.push_back(info.displayName + ": " + std::to_string(frames) + " frames in " + dir +
                              "/, contact sheet " + plan.sheetPath);
        } catch (const UserError& e) {
            // One broken module does not stop the others.
            std::fprintf(stderr, "tessaly: %s\n", e.message.c_str());
            // Only the first failing module's code is returned; later failures are printed but do
            // not change it.
            if (exitCode == kExitOk) exitCode = e.code;
        }
    }
    // The summary, printed to stdout after every module has run, lists only the modules that
    // finished.
    for (const std::string& line : summary) std::printf("%s\n", line.c_str());
    return exitCode;
}

}  // namespace tessaly::cli
