// What a render shows on standard error while it runs: a bar redrawn in
// place on a terminal, one plain line per frame otherwise, nothing with --quiet.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tessaly::cli {

enum class ProgressMode { quiet, lines, bar };

ProgressMode chooseProgressMode(bool quiet, std::FILE* stream);   // bar only when `stream` is a terminal

class Progress {
public:
    Progress(ProgressMode mode, std::FILE* stream) : mode_(mode), out_(stream) {}

    // A run of `total` frame renders of one effect.
    void begin(const std::string& label, int total);
    // Units of work the effect reports within the current frame (one per drop summed).
    void work(int current, int total);
    // A frame finished: `ms` is its render time; `written` the file or "" when not written.
    void frameDone(int frame, double ms, const std::string& written);
    void end();   // leaves the bar's last state on its own line

private:
    void drawBar(bool force);

    ProgressMode mode_;
    std::FILE* out_;
    std::string label_;
    int total_ = 0, done_ = 0;
    int workCurrent_ = 0, workTotal_ = 0;
    double totalMs_ = 0.0;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace tessaly::cli
