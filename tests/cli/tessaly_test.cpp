// The built `tessaly` program, run as a user runs it: its exit status, what
// it says on standard error, and the PNG files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/cli/builtin_picture.h"
#include "app/cli/png_io.h"

// POSIX does not require unistd.h to declare environ, so it is declared here; it supplies the
// parent environment copied for the child.
extern char** environ;

namespace fs = std::filesystem;
using namespace tessaly::cli;

namespace {

// code stays -1 when posix_spawn fails. Otherwise it is the exit status, or 128 plus the signal
// number if the child was killed.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The fixture runs the built executable named by TESSALY_EXE, with a fresh temporary folder per
// test for inputs, outputs and captured streams.
class Tessaly : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tessaly-cli-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the program with `args`; `env` entries ("NAME=value") are added to
    // a copy of this process's environment without TESSALY_PLUGIN_PATH.
    Outcome tessaly(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argStore{TESSALY_EXE};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of argStore, so argStore must outlive the posix_spawn call;
        // data() supplies the non-const char* that posix_spawn's argv type takes.
        for (std::string& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        // The prefix compared is the 20 characters of "TESSALY_PLUGIN_PATH=". Dropping it means a
        // value in the tester's shell cannot change which modules are found; a test that needs it
        // passes it through env.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 20) != "TESSALY_PLUGIN_PATH=") envStore.emplace_back(*e);
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Both streams go to dot-files in the test folder. They are deleted before the function
        // returns, so filesIn never lists them.
        const std::string outFile = path(".stdout"), errFile = path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These opens happen only in the child, on descriptors 1 and 2, and O_TRUNC makes each run
        // start from empty files.
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        Outcome run;
        // posix_spawn returns an error number instead of setting errno. On failure the function
        // returns the default Outcome, with code -1 and empty text.
        int spawned = posix_spawn(&pid, TESSALY_EXE, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return run;
        int status = 0;
        // waitpid waits without a time limit, so a program that hangs stalls the test.
        waitpid(pid, &status, 0);
        // For example, a crash on SIGSEGV (signal 11) gives 139.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = slurp(outFile);
        run.err = slurp(errFile);
        fs::remove(outFile);
        fs::remove(errFile);
        return run;
    }

    // Every file under `sub`, sorted, hidden ones too (a temporary left behind shows).
    std::vector<std::string> filesIn(const std::string& sub) const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code overload ends the loop at once for a folder that does not exist, instead
        // of throwing. That is how filesIn("out") returns empty in the error tests.
        for (const auto& e : fs::recursive_directory_iterator(dir_ / sub, ec))
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_ / sub).string());
        // Sorting makes the comparisons with expected lists independent of directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// A picture without symmetry: a horizontal ramp in red, a vertical one in
// green, blue varying with `seed`, and a transparent-free alpha.
Image testPicture(int width, int height, int seed) {
    Image image = makeImage(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint16_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 4];
            // max(1, width - 1) avoids a division by zero for one-pixel images. With width 37, x =
            // 18 gives 18 * 255 / 36 = 127.
            p[0] = from8(static_cast<uint8_t>(x * 255 / std::max(1, width - 1)));
            p[1] = from8(static_cast<uint8_t>(y * 255 / std::max(1, height - 1)));
            // The & 255 wraps blue into 8 bits; seed * 40 shifts it so each frame of a sequence is
            // different.
            p[2] = from8(static_cast<uint8_t>((x * 7 + y * 13 + seed * 40) & 255));
            p[3] = 65535;
        }
    return image;
}

// ASSERT in a void helper ends only the helper, but the failure is still recorded for the calling
// test.
void writeOrFail(const std::string& file, const Image& image, int depth = 8) {
    std::string error;
    ASSERT_TRUE(writePng(file, image, depth, error)) << error;
}

// ASSERT needs a void function, so EXPECT is used here. On a failed read, an empty image is
// returned and later comparisons fail too.
Image readOrFail(const std::string& file, int* depth = nullptr) {
    Image image;
    PngHeader header;
    std::string error;
    EXPECT_TRUE(readPng(file, image, error, &header)) << error;
    if (depth) *depth = header.bitDepth;
    return image;
}

// Builds "%04d.png" names after a prefix, for example ("f_", {2}) gives "f_0002.png".
std::vector<std::string> numbered(const std::string& prefix, std::initializer_list<int> frames) {
    std::vector<std::string> names;
    for (int f : frames) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d.png", f);
        names.push_back(prefix + text);
    }
    return names;
}

TEST_F(Tessaly, EffectsListsLumbreyInQuorvant) {
    Outcome run = tessaly({"effects"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::string lumbreyLine;
    std::istringstream lines(run.out);
    // The last line naming the display name is kept; an empty result fails every find below.
    for (std::string line; std::getline(lines, line);)
        if (line.find("Tessaly Lumbrey") != std::string::npos) lumbreyLine = line;
    EXPECT_NE(lumbreyLine.find("lumbrey"), std::string::npos) << run.out;
    EXPECT_NE(lumbreyLine.find("Quorvant"), std::string::npos) << run.out;
    EXPECT_NE(lumbreyLine.find("1.0.0"), std::string::npos) << run.out;
    EXPECT_NE(lumbreyLine.find("TessalyLumbrey.AEX"), std::string::npos) << run.out;
}

TEST_F(Tessaly, ParamsJsonCarriesTheDefinitions) {
    Outcome byShort = tessaly({"params", "lumbrey", "--json"});
    ASSERT_EQ(byShort.code, 0) << byShort.err;
    nlohmann::json doc = nlohmann::json::parse(byShort.out);
    EXPECT_EQ(doc["effect"], "Tessaly Lumbrey");
    EXPECT_EQ(doc["category"], "Quorvant");
    const nlohmann::json& params = doc["params"];
    // There are 48 parameters, and their reported indices run 1..48 with no gaps, so params[i]
    // holds index i + 1.
    ASSERT_EQ(params.size(), 48u);
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i]["index"], i + 1);

    // Telling rows: the trailing blank, the popup with more choices than
    // entries, a colour, a fixed slider stored off the decimal grid, a layer.
    const nlohmann::json& emitter = params[4];
    // The name is compared with its trailing blank, so the listing must not trim names.
    EXPECT_EQ(emitter["name"], "Emitter X offset ");
    EXPECT_EQ(emitter["kind"], "number");
    EXPECT_EQ(emitter["default"], 14.0);
    EXPECT_EQ(emitter["valid_min"], -1000.0);
    EXPECT_EQ(emitter["valid_max"], 1000.0);
    const nlohmann::json& mode = params[1];
    EXPECT_EQ(mode["name"], "Rendering mode");
    EXPECT_EQ(mode["kind"], "popup");
    // The popup declares four choices but gives text for only three; the table prints the extra
    // one as "4 (no text)".
    EXPECT_EQ(mode["choices"], 4);
    EXPECT_EQ(mode["entries"], nlohmann::json({"Scheme", "Rough", "Phong"}));
    EXPECT_EQ(mode["default"], 3);
    EXPECT_EQ(params[27]["name"], "Diffuse");
    EXPECT_EQ(params[27]["kind"], "colour");
    EXPECT_EQ(params[27]["default"], "#808080");
    EXPECT_EQ(params[6]["name"], "Intensity");
    // The fixed block gives the stored integers, which are compared exactly.
    EXPECT_EQ(params[6]["fixed"]["slider_min"], 13107);
    EXPECT_EQ(params[14]["fixed"]["default"], 220856);
    EXPECT_EQ(params[7]["kind"], "integer");
    EXPECT_EQ(params[7]["default"], 800);
    EXPECT_EQ(params[7]["valid_max"], 30000);
    EXPECT_EQ(params[38]["name"], "Texture of reflection");
    EXPECT_EQ(params[38]["kind"], "layer");
    EXPECT_EQ(params[44]["kind"], "angle");
    EXPECT_EQ(params[44]["default"], -44);
    EXPECT_EQ(params[47]["name"], "Cut alpha");
    EXPECT_EQ(params[47]["default"], true);

    // The display name and the module path name the same effect.
    std::string modulePath = doc["module"];
    for (const std::string& name : {std::string("Tessaly Lumbrey"), modulePath}) {
        Outcome other = tessaly({"params", name, "--json"});
        EXPECT_EQ(other.code, 0) << name << ": " << other.err;
        // The display name and the module path must each give output identical byte for byte to
        // the short name's.
        EXPECT_EQ(other.out, byShort.out) << name;
    }
    // The table shows the trailing blank.
    Outcome table = tessaly({"params", "lumbrey"});
    EXPECT_EQ(table.code, 0);
    // The table quotes names, which makes the trailing blank visible.
    EXPECT_NE(table.out.find("\"Emitter X offset \""), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("4 (no text)"), std::string::npos) << table.out;
}

TEST_F(Tessaly, RenderWritesTheFramesAskedAtTheirSizeAndDepth) {
    writeOrFail(path("in.png"), testPicture(37, 21, 0));
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> files;
        int width, height, depth;
    } cases[] = {
        {{"--frames", "3"}, numbered("f_", {0, 1, 2}), 37, 21, 8},
        {{"--frames", "2-4", "--depth", "16"}, numbered("f_", {2, 3, 4}), 37, 21, 16},
        {{"--frames", "1", "--size", "23x17"}, numbered("f_", {0}), 23, 17, 8},
        {{"--frames", "2", "--downsample", "2", "--quality", "draft"}, numbered("f_", {0, 1}), 19, 11, 8},
    };
    int n = 0;
    // Each case gets its own folder (out0, out1, …), so filesIn sees only that run's files. A
    // single count starts at frame 0, and "2-4" keeps the frame numbers 2..4. --downsample 2 turns
    // 37x21 into 19x11, rounding halves up. Without --depth, the 8-bit input gives 8-bit output.
    for (const auto& c : cases) {
        std::string out = "out" + std::to_string(n++);
        std::vector<std::string> args{"render", "lumbrey", path("in.png"), "-o", path(out + "/f_%04d.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome run = tessaly(args);
        ASSERT_EQ(run.code, 0) << out << ": " << run.err;
        // Comparing the exact list also proves that no extra frame or leftover temporary file is
        // there.
        EXPECT_EQ(filesIn(out), c.files) << out;
        for (const std::string& file : c.files) {
            int depth = 0;
            Image image = readOrFail(path(out + "/" + file), &depth);
            EXPECT_EQ(image.width, c.width) << out << "/" << file;
            EXPECT_EQ(image.height, c.height) << out << "/" << file;
            EXPECT_EQ(depth, c.depth) << out << "/" << file;
        }
    }
}

TEST_F(Tessaly, WithoutCutAlphaTheBackgroundIsTheInput) {
    // A still at 8 bits comes back exactly; at 16 bits within the rounding
    // of 0..32768 layer channels.
    Image still = testPicture(37, 21, 1);
    // The same picture is saved at 8 and at 16 bits to check both input depths.
    writeOrFail(path("still8.png"), still);
    writeOrFail(path("still16.png"), still, 16);
    Outcome run = tessaly({"render", "lumbrey", "--set", "Cut alpha=off", path("still8.png"), "-o", path("a/%02d.png"),
                           "--frames", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Checking frame 1 shows that a still input is reused for every frame and is not only used at
    // time zero.
    EXPECT_EQ(readOrFail(path("a/01.png")).pixels, still.pixels);

    // The name given to --set has blanks around it and still matches "Cut alpha".
    run = tessaly({"render", "lumbrey", path("still16.png"), "-o", path("b/%02d.png"), "--frames", "1", "--set",
                   " Cut alpha =off"});
    ASSERT_EQ(run.code, 0) << run.err;
    int depth = 0;
    Image deep = readOrFail(path("b/00.png"), &depth);
    EXPECT_EQ(depth, 16);   // the input's depth when --depth is not given
    ASSERT_EQ(deep.pixels.size(), still.pixels.size());
    for (size_t i = 0; i < still.pixels.size(); ++i)
        ASSERT_LE(std::abs(deep.pixels[i] - still.pixels[i]), 1) << "sample " << i;

    // A sequence numbered from 1: frame n shows the n-th file.
    fs::create_directory(path("seq"));
    // to_string(1000 + i).substr(1) gives "001", "002" and "003", zero-padded names without
    // printf.
    for (int i = 1; i <= 3; ++i) writeOrFail(path("seq/" + std::to_string(1000 + i).substr(1) + ".png"), testPicture(20, 10, i));
    // "48" picks the parameter by index; params[47] in the JSON test is "Cut alpha".
    run = tessaly({"render", "lumbrey", path("seq/%03d.png"), "-o", path("c/%d.png"), "--set", "48=off"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Without --frames, the count comes from the sequence: three files give frames 0..2, and the
    // file numbered 1 becomes frame 0.
    EXPECT_EQ(filesIn("c"), (std::vector<std::string>{"0.png", "1.png", "2.png"}));   // the sequence's length
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(readOrFail(path("c/" + std::to_string(frame) + ".png")).pixels, testPicture(20, 10, frame + 1).pixels)
            << "frame " << frame;
}

TEST_F(Tessaly, TheBuiltInPictureIsALandscapeNotNoise) {
    Outcome run = tessaly({"render", "lumbrey", "-o", path("p.png"), "--frames", "1", "--size", "96x54", "--set",
                       "Cut alpha=off"});
    ASSERT_EQ(run.code, 0) << run.err;
    Image image = readOrFail(path("p.png"));
    // With no input file the effect receives the built-in picture, which must match builtinPicture
    // at the same size exactly.
    Image expected = builtinPicture(96, 54);
    EXPECT_EQ(image.pixels, expected.pixels);
    // Many colours, yet neighbours mostly alike: a picture, not noise.
    std::set<uint64_t> colours;
    int alike = 0, pairs = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const uint16_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            // The three 16-bit colour channels are packed into 48 bits of one key; alpha is left
            // out.
            colours.insert(uint64_t{p[0]} << 32 | uint64_t{p[1]} << 16 | p[2]);
            if (x + 1 < image.width) {
                // p[4..6] is the right-hand neighbour, because each pixel takes four samples.
                int d = std::abs(p[0] - p[4]) + std::abs(p[1] - p[5]) + std::abs(p[2] - p[6]);
                // Neighbours count as alike when their summed difference is under 24 eight-bit
                // levels per channel, where one 8-bit step is 257 in 16-bit units.
                alike += d < 3 * 257 * 24;
                ++pairs;
            }
        }
    EXPECT_GT(colours.size(), 500u);
    EXPECT_GT(alike, pairs * 3 / 4);
}

TEST_F(Tessaly, FramesAreRenderedInOrderFromTimeZero) {
    // The recorder writes into pixel (0, 0): renders so far, the frame the
    // host's time names, and the full layer width / 8.
    writeOrFail(path("in.png"), testPicture(40, 20, 0));
    writeOrFail(path("picture.png"), testPicture(40, 20, 3));
    // Both depths are run because the recorder writes its mark in 8-bit units on 8-bit layers and
    // in 0..32768 units on deep ones. to8 must read both back to the same numbers.
    for (int depth : {8, 16}) {
        std::string out = "d" + std::to_string(depth);
        // The run asks for frames 3-5 at half size with a 30000/1001 rate; --reflection supplies
        // the recorder's layer parameter.
        Outcome run = tessaly({"render", TESSALY_RECORDER_MODULE, path("in.png"), "-o", path(out + "/%04d.png"), "--frames",
                           "3-5", "--downsample", "2", "--depth", std::to_string(depth), "--fps", "30000/1001",
                           "--reflection", path("picture.png")});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(filesIn(out), numbered("", {3, 4, 5}));
        for (int frame = 3; frame <= 5; ++frame) {
            Image image = readOrFail(path(out + "/" + numbered("", {frame})[0]));
            ASSERT_EQ(image.width, 20);
            ASSERT_EQ(image.height, 10);
            // The render count is frame + 1, so every frame from 0 up was rendered even though
            // only 3..5 were written. Rendering starts at time zero and goes in order.
            EXPECT_EQ(to8(image.pixels[0]), frame + 1) << "renders, frame " << frame;
            // current_time / time_step must equal the frame number, so times are whole steps; with
            // time_step 1001, frame 3 is at time 3003.
            EXPECT_EQ(to8(image.pixels[1]), frame) << "time / time step, frame " << frame;
            // The module sees the full width 40 while its output layer is 20 pixels wide.
            EXPECT_EQ(to8(image.pixels[2]), 40 / 8) << "layer width stays full, frame " << frame;
            // The rest is the --reflection picture at half size, not the input.
            Image half = resizeImage(testPicture(40, 20, 3), 20, 10);
            // The check starts at sample 4, past the marked pixel at (0, 0); a tolerance of one
            // 8-bit level allows for rounding when the picture is resized.
            for (size_t i = 4; i < image.pixels.size(); ++i)
                ASSERT_LE(std::abs(to8(image.pixels[i]) - to8(half.pixels[i])), 1) << "sample " << i;
        }
    }
}

TEST_F(Tessaly, AFailedRenderNamesItsFrameAndKeepsTheGoodOnes) {
    Outcome run = tessaly({"render", TESSALY_RECORDER_MODULE, "-o", path("out/%04d.png"), "--frames", "4", "--size",
                       "16x9", "--set", "Fail at frame=2"});
    // A failing render ends the run with exit status 3, unlike the status 1 that input errors
    // give.
    EXPECT_EQ(run.code, 3);
    // The message names the effect, the frame and the status the module returned.
    EXPECT_NE(run.err.find("Frame Recorder failed on frame 2 with status -1000"), std::string::npos) << run.err;
    // Frames 0 and 1 stay on disk, and frame 3 is never written after the failure at frame 2.
    EXPECT_EQ(filesIn("out"), numbered("", {0, 1}));
}

TEST_F(Tessaly, ErrorsSayWhatIsWrongAndWriteNothing) {
    fs::create_directory(path("empty"));
    writeOrFail(path("in.png"), testPicture(20, 10, 0));
    writeOrFail(path("big.png"), testPicture(22, 10, 0));
    std::ofstream(path("text.png")) << "hello\n";
    std::string bytes = slurp(path("in.png"));
    // Dropping the last 30 bytes cuts off the end of the file, so it can be opened but not fully
    // read.
    std::ofstream(path("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() - 30);
    fs::create_directory(path("seq"));
    // Frame 2 of seq is 21x10 while the others are 20x10, which makes a size mismatch; gap lacks
    // frame 2 entirely.
    for (int i : {0, 1, 3}) writeOrFail(path("seq/" + std::to_string(i) + ".png"), testPicture(20, 10, i));
    writeOrFail(path("seq/2.png"), testPicture(21, 10, 0));
    fs::create_directory(path("gap"));
    for (int i : {0, 1, 3}) writeOrFail(path("gap/" + std::to_string(i) + ".png"), testPicture(20, 10, i));
    // plainfile is a regular file, so using it as an output folder, or as a parent of one, must
    // fail.
    std::ofstream(path("plainfile")) << "x";
    fs::create_directory(path("taken"));
    // This existing frame must survive every failing case; the check after the loop shows that
    // none of them overwrote it.
    writeOrFail(path("taken/0001.png"), testPicture(4, 4, 9));

    const std::string out = path("out/%04d.png");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        std::vector<std::string> says;
    } cases[] = {
        {"unknown effect", {"render", "lumbery", "-o", out}, {}, 1, {"unknown effect \"lumbery\"", "did you mean \"lumbrey\""}},
        {"no modules (option)", {"effects", "--plugins", path("empty")}, {}, 1, {"no effect modules found in " + path("empty")}},
        {"no modules (environment)", {"effects"}, {"TESSALY_PLUGIN_PATH=" + path("empty")}, 1, {"no effect modules found"}},
        {"unknown parameter", {"render", "lumbrey", "-o", out, "--set", "Mesh sise=60"}, {}, 1,
         {"unknown parameter \"Mesh sise\"", "Mesh size"}},
        {"value out of range", {"render", "lumbrey", "-o", out, "--set", "Mesh size=5"}, {}, 1, {"Mesh size", "10 to 500"}},
        {"number out of range", {"render", "lumbrey", "-o", out, "--set", "Transparancy=100.5"}, {}, 1, {"0 to 100"}},
        {"wrong kind", {"render", "lumbrey", "-o", out, "--set", "Glass=maybe"}, {}, 1, {"checkbox", "on or off"}},
        {"not a colour", {"render", "lumbrey", "-o", out, "--set", "Diffuse=grey"}, {}, 1, {"colour", "#rrggbb"}},
        {"popup text", {"render", "lumbrey", "-o", out, "--set", "Rendering mode=Wire"}, {}, 1, {"Scheme|Rough|Phong"}},
        {"a group has no value", {"render", "lumbrey", "-o", out, "--set", "Emitter=1"}, {}, 1, {"holds no value"}},
        {"no = in --set", {"render", "lumbrey", "-o", out, "--set", "Mesh size"}, {}, 1, {"NAME=VALUE"}},
        {"missing input", {"render", "lumbrey", path("nope.png"), "-o", out}, {}, 1, {"nope.png: cannot open"}},
        {"not a PNG", {"render", "lumbrey", path("text.png"), "-o", out}, {}, 1, {"text.png: not a PNG file"}},
        {"truncated PNG", {"render", "lumbrey", path("cut.png"), "-o", out}, {}, 1, {"cut.png: unreadable PNG"}},
        {"reflection not a PNG", {"render", "lumbrey", "-o", out, "--reflection", path("text.png")}, {}, 1, {"not a PNG"}},
        {"sizes differ", {"render", "lumbrey", path("seq/%d.png"), "-o", out}, {}, 1, {"2.png is 21x10", "one size"}},
        {"missing frame", {"render", "lumbrey", path("gap/%d.png"), "-o", out, "--frames", "4"}, {}, 1,
         {"2.png is missing", "frame 2"}},
        {"no such sequence", {"render", "lumbrey", path("none/%04d.png"), "-o", out}, {}, 1, {"no files match"}},
        {"folder not writable", {"render", "lumbrey", "-o", path("plainfile/sub/%04d.png"), "--frames", "1"}, {}, 1,
         {"cannot create the output folder"}},
        {"output folder is a file", {"render", "lumbrey", "-o", path("plainfile/%04d.png"), "--frames", "1"}, {}, 1,
         {"plainfile is not a folder"}},
        {"existing frame", {"render", "lumbrey", "-o", path("taken/%04d.png"), "--frames", "3", "--size", "8x8"}, {}, 1,
         {"taken/0001.png already exists", "--force"}},
        {"number in a folder name", {"render", "lumbrey", "-o", path("out/%02d/x.png"), "--frames", "2"}, {}, 1,
         {"not in a folder name"}},
        {"one name, many frames", {"render", "lumbrey", "-o", path("out/x.png"), "--frames", "2"}, {}, 1, {"no frame number"}},
        {"no output", {"render", "lumbrey"}, {}, 1, {"-o PATTERN", "--discard"}},
        {"bad frames", {"render", "lumbrey", "-o", out, "--frames", "5-2"}, {}, 1, {"--frames \"5-2\""}},
        {"bad size", {"render", "lumbrey", "-o", out, "--size", "0x10"}, {}, 1, {"--size \"0x10\""}},
        {"bad depth", {"render", "lumbrey", "-o", out, "--depth", "12"}, {}, 1, {"--depth 12: give 8 or 16"}},
        {"unknown option", {"render", "lumbrey", "-o", out, "--bogus"}, {}, 2, {"--bogus"}},
        {"no command", {}, {}, 2, {"subcommand"}},
    };
    // Bad values exit with 1 and usage errors with 2; every listed phrase must appear on standard
    // error.
    for (const auto& c : cases) {
        Outcome run = tessaly(c.args, c.env);
        EXPECT_EQ(run.code, c.code) << c.name << ": " << run.err;
        for (const std::string& text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << c.name << ": " << run.err;
        // "out" staying empty shows that every check runs before any frame is written. In the
        // "existing frame" case, frame 0000 was not written before the clash at 0001 was found.
        EXPECT_TRUE(filesIn("out").empty()) << c.name;
        EXPECT_EQ(filesIn("taken"), std::vector<std::string>{"0001.png"}) << c.name;
    }
    // The pixels are compared, not only the name, so a rewrite with the same name also fails.
    EXPECT_EQ(readOrFail(path("taken/0001.png")).pixels, testPicture(4, 4, 9).pixels);   // untouched

    // With --force the same run replaces it.
    Outcome forced = tessaly({"render", "lumbrey", "-o", path("taken/%04d.png"), "--frames", "3", "--size", "8x8", "--force", "-q"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(readOrFail(path("taken/0001.png")).width, 8);
}

TEST_F(Tessaly, DiscardTimesEveryFrameAndWritesNone) {
    // --discard renders and times frames without writing them, and --stats prints the summary on
    // standard output.
    Outcome run = tessaly({"render", "lumbrey", "--discard", "--stats", "--frames", "4", "--size", "32x18"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("4 frames at 32x18"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("median"), std::string::npos) << run.out;
    // Not a terminal: one plain line per frame on standard error.
    EXPECT_NE(run.err.find("frame 3 (4/4)"), std::string::npos) << run.err;
    // The whole temporary folder is empty: nothing was written, and the captured-stream files were
    // already removed.
    EXPECT_EQ(filesIn("").size(), 0u);

    Outcome quiet = tessaly({"render", "lumbrey", "--discard", "--frames", "2", "--size", "8x8", "--quiet"});
    EXPECT_EQ(quiet.code, 0);
    // With --quiet the program writes nothing at all to standard error.
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Tessaly, HelpForTheProgramAndEachCommand) {
    // Help prints on standard output and exits with 0, both for the program and for each
    // subcommand.
    Outcome top = tessaly({"--help"});
    EXPECT_EQ(top.code, 0);
    for (const char* word : {"effects", "params", "render", "demo", "Exit status"})
        EXPECT_NE(top.out.find(word), std::string::npos) << word;
    Outcome render = tessaly({"render", "--help"});
    EXPECT_EQ(render.code, 0);
    for (const char* word : {"--frames", "--downsample", "--reflection", "--set", "--stats"})
        EXPECT_NE(render.out.find(word), std::string::npos) << word;
}

TEST_F(Tessaly, DemoWritesFramesAndAContactSheetPerEffect) {
    Outcome run = tessaly({"demo", "-o", path("demo"), "--frames", "3", "--size", "64x36"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Each effect gets a folder of numbered frames plus a contact sheet beside it.
    EXPECT_EQ(filesIn("demo"),
              (std::vector<std::string>{"lumbrey-sheet.png", "lumbrey/frame_0000.png", "lumbrey/frame_0001.png",
                                        "lumbrey/frame_0002.png"}));
    Image sheet = readOrFail(path("demo/lumbrey-sheet.png"));
    EXPECT_GT(sheet.width, 3 * 16);   // three thumbnails of 16 x 9 side by side, with gaps
    // The sheet's file name is reported on standard output; the second demo into the same folder
    // must also succeed.
    EXPECT_NE(run.out.find("lumbrey-sheet.png"), std::string::npos) << run.out;
    // A second demo into the same folder replaces the first.
    EXPECT_EQ(tessaly({"demo", "-o", path("demo"), "--frames", "3", "--size", "64x36", "-q"}).code, 0);
}

}  // namespace
