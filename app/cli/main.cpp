// tessaly: lists the effect modules it finds and renders them over a
// picture, an image sequence or its built-in landscape into PNG frames.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>

#include "app/cli/commands.h"

using namespace tessaly::cli;

// Builds the command line with one subcommand object per command, parses it, then calls a single
// run function chosen by which subcommand was parsed. The exit status comes from that function,
// from a caught UserError's code, from app.exit for help, or is the usage status. Every option
// writes into a local declared here, so those locals must live until the dispatch below has
// finished.
int main(int argc, char** argv) {
    CLI::App app{"Renders Tessaly water effects over pictures and image sequences into PNG frames.", "tessaly"};
    // With a count of 1, CLI11 makes a missing command or a second command a parse error, and that
    // error ends below with kExitUsage.
    app.require_subcommand(1);
    app.fallthrough();   // --plugins and --quiet may also follow the command
    // Filled by --plugins and --quiet on the top-level app, and passed to whichever command runs.
    CommonOptions common;
    app.add_option("--plugins", common.plugins,
                   "Folder of effect modules (default: $TESSALY_PLUGIN_PATH, a ':'-separated list, "
                   "else the plugins folder beside this program)");
    app.add_flag("-q,--quiet", common.quiet, "No progress display");
    app.footer(
        "Examples:\n"
        "  tessaly effects\n"
        "  tessaly params lumbrey\n"
        "  tessaly render lumbrey -o out/frame_%04d.png --frames 60\n"
        "  tessaly render lumbrey shot.png -o out/frame_%04d.png --size 1920x1080 --set \"Mesh size=80\"\n"
        "  tessaly render lumbrey in/%04d.png -o out/%04d.png --depth 16\n"
        "  tessaly demo -o demo\n"
        "\n"
        "Exit status: 0 done, 1 a bad value, file, effect or folder (nothing rendered, or the\n"
        "frames up to the problem written), 2 a command line that does not parse, 3 the effect\n"
        "failed to render a frame.");

    CLI::App* effects = app.add_subcommand("effects", "List the effect modules found, with category and version");

    CLI::App* params = app.add_subcommand("params", "List an effect's parameters: index, name, kind, range, default");
    // Bound to the params command's positional argument and flag, and read only when that command
    // was parsed.
    std::string paramsEffect;
    bool json = false;
    params->add_option("EFFECT", paramsEffect, "Display name (\"Tessaly Lumbrey\"), short name (lumbrey) or module path")
        ->required();
    params->add_flag("--json", json, "One JSON document for scripts");

    CLI::App* render = app.add_subcommand("render", "Render an effect into PNG frames, in order from time 0");
    // Collects every render option in one place. Where help shows a default through
    // capture_default_str, that value is the one RenderArgs starts with.
    RenderArgs args;
    render->add_option("EFFECT", args.effect, "Display name, short name or module path")->required();
    render->add_option("INPUT", args.input,
                       "A PNG used for every frame, or a numbered sequence (in/%04d.png: frame n reads the n-th file "
                       "from the lowest number present); default: the built-in picture");
    render->add_option("-o,--output", args.output, "Frame files, e.g. out/frame_%04d.png (%d, %4d, %04d; %% for %)");
    render->add_option("--frames", args.frames,
                       "N renders frames 0..N-1; A-B writes frames A..B, rendering the earlier ones unwritten "
                       "(default: the sequence's length, else 90)");
    render->add_option("--size", args.size, "WIDTHxHEIGHT the input is scaled to (default: the input's, 1280x720 built-in)");
    render->add_option("--fps", args.fps, "Frames per second: 30, 29.97 or 30000/1001")->capture_default_str();
    render->add_option("--depth", args.depth, "Bits per channel of layers and files: 8 or 16 (default: the input's)");
    render->add_option("--quality", args.quality, "draft or high")->capture_default_str();
    render->add_option("--set", args.sets,
                       "NAME=VALUE or INDEX=VALUE, repeatable: numbers as `params` shows them, popups by entry text or "
                       "number, checkboxes on/off, colours #rrggbb, points x,y (pixels), angles in degrees, layers "
                       "by PNG file")
        ->allow_extra_args(false);   // one value per --set: a following INPUT stays the input
    render->add_option("--reflection", args.reflection, "PNG for the reflection-texture layer (default: the effect's own layer)");
    render->add_option("--downsample", args.downsample,
                       "Render at 1/N resolution, as a host previewing at reduced size does")
        ->capture_default_str();
    render->add_flag("--discard", args.discard, "Render every frame, write none (for timing)");
    render->add_flag("--stats", args.stats, "Print render time per frame at the end: median, min, max (no PNG coding)");
    render->add_flag("-f,--force", args.force, "Overwrite existing frame files");

    CLI::App* demo = app.add_subcommand("demo", "Render every effect found over the built-in picture, with a contact sheet each");
    // These initial values are the demo defaults that help prints.
    std::string demoFolder = "demo", demoSize = "640x360";
    int demoFrames = 90;
    demo->add_option("-o,--output", demoFolder, "Folder for the frames and sheets (replaces an earlier demo's)")
        ->capture_default_str();
    demo->add_option("--frames", demoFrames, "Frames per effect")->capture_default_str();
    demo->add_option("--size", demoSize, "WIDTHxHEIGHT")->capture_default_str();

    // Help requests and parse errors are caught apart because they leave with different statuses.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help text and returns CLI11's own status for it, which becomes the
        // exit status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the parse error, but its status is dropped so that every bad command
        // line exits with the single usage status named in the footer.
        app.exit(e);
        return kExitUsage;
    }

    // The run functions report problems meant for the user by throwing UserError, which carries
    // both the message and the exit status. Running out of memory anywhere maps to the general
    // error status.
    try {
        if (effects->parsed()) return runEffects(common);
        if (params->parsed()) return runParams(common, paramsEffect, json);
        if (render->parsed()) return runRender(common, args);
        if (demo->parsed()) return runDemo(common, demoFolder, demoFrames, demoSize);
    } catch (const UserError& e) {
        std::fprintf(stderr, "tessaly: %s\n", e.message.c_str());
        return e.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tessaly: out of memory\n");
        return kExitError;
    }
    // Reached only when none of the four subcommands reports itself parsed.
    return kExitUsage;
}
