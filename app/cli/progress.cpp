/*
 * Reports render progress on a stream in one of three modes picked by chooseProgressMode: quiet
 * prints nothing, lines prints one line per finished frame, and bar redraws a single line in
 * place. A run calls begin, then any number of work and frameDone calls, then end. begin resets
 * every counter, so one Progress can serve several runs. Only drawBar writes the bar, and drawn_
 * tells end whether a bar line is still open and needs its newline.
 */
#include "app/cli/progress.h"

#include <unistd.h>

namespace tessaly::cli {

ProgressMode chooseProgressMode(bool quiet, std::FILE* stream) {
    if (quiet) return ProgressMode::quiet;
    // isatty is false for a file or a pipe, so redirected output gets plain lines instead of
    // carriage-return redraws.
    return isatty(fileno(stream)) ? ProgressMode::bar : ProgressMode::lines;
}

void Progress::begin(const std::string& label, int total) {
    label_ = label;
    total_ = total;
    done_ = 0;
    workCurrent_ = workTotal_ = 0;
    totalMs_ = 0.0;
    drawn_ = false;
    // Forced so the label and the empty bar appear at once, before the first frame finishes.
    if (mode_ == ProgressMode::bar) drawBar(true);
}

void Progress::work(int current, int total) {
    workCurrent_ = current;
    workTotal_ = total;
    if (mode_ == ProgressMode::bar) drawBar(false);
}

void Progress::frameDone(int frame, double ms, const std::string& written) {
    ++done_;
    totalMs_ += ms;
    // The field counter belongs to one frame, so it is cleared and the next bar shows no stale
    // count.
    workCurrent_ = workTotal_ = 0;
    if (mode_ == ProgressMode::lines) {
        std::fprintf(out_, "%s: frame %d (%d/%d) rendered in %.1f ms%s%s\n", label_.c_str(), frame, done_, total_, ms,
                     written.empty() ? "" : ", wrote ", written.c_str());
        std::fflush(out_);
    } else if (mode_ == ProgressMode::bar) {
        // The draw is forced on the last frame so the full bar shows even inside the 50 ms window.
        drawBar(done_ == total_);
    }
}

void Progress::end() {
    if (mode_ == ProgressMode::bar && drawn_) {
        drawBar(true);
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    drawn_ = false;
}

void Progress::drawBar(bool force) {
    // At most 20 redraws a second: a terminal is slow next to a drop loop.
    auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(50)) return;
    lastDraw_ = now;
    drawn_ = true;
    constexpr int kWidth = 24;
    // With 7 of 30 frames done, 7 * 24 / 30 = 5 marks are filled; a total_ of zero leaves the bar
    // empty instead of dividing by zero.
    int filled = total_ > 0 ? done_ * kWidth / total_ : 0;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(out_, "\r%s [%s] %d/%d frames", label_.c_str(), bar, done_, total_);
    if (done_ > 0) std::fprintf(out_, "  %.1f ms/frame", totalMs_ / done_);
    if (workTotal_ > 0) std::fprintf(out_, "  field %d/%d", workCurrent_, workTotal_);
    std::fputs("\x1b[K", out_);   // clear what a longer earlier line left
    std::fflush(out_);
}

}  // namespace tessaly::cli
