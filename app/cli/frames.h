// Frame numbers in file names, and which frames a render covers.
#pragma once

#include <optional>
#include <string>

namespace tessaly::cli {

// A file name with at most one printf-style frame number: "%d", "%4d" or
// "%04d" (zero-padded to 4 digits); "%%" stands for a literal percent sign.
//   "out/frame_%04d.png" -> prefix "out/frame_", digits 4, suffix ".png"
struct FramePattern {
    std::string prefix, suffix;   // literal text around the number ("%%" already reduced)
    int digits = 0;               // minimum width, padded with zeros (or blanks for "%4d")
    bool zeroPad = false;
    bool numbered = false;        // false: one plain file name, no number
};

// Fails (with the reason) on any other conversion or on two numbers.
bool parseFramePattern(const std::string& text, FramePattern& pattern, std::string& error);
std::string formatFrame(const FramePattern& pattern, int frame);   // frame >= 0
// The lowest frame number with a file on disk that the pattern names, if any.
std::optional<int> firstFrameOnDisk(const FramePattern& pattern);

// Frames first..last inclusive, counted from 0 (frame n is at n / fps seconds).
struct FrameRange {
    int first = 0;
    int last = 0;
    int count() const { return last - first + 1; }
};
// "N" is frames 0..N-1 (N >= 1); "A-B" is frames A..B (0 <= A <= B).
bool parseFrameRange(const std::string& text, FrameRange& range, std::string& error);

// Frame rate as ticks: "30" -> 30000 ticks per second, 1000 per frame;
// "29.97" -> 29970 / 1000; "30000/1001" exactly as given.
struct FrameRate {
    unsigned timeScale = 30000;   // ticks per second
    int timeStep = 1000;          // ticks per frame
    double fps() const { return static_cast<double>(timeScale) / timeStep; }
};
bool parseFrameRate(const std::string& text, FrameRate& rate, std::string& error);

// "640x360" (also "640X360"), each side 1..kMaxPictureSide.
bool parseSize(const std::string& text, int& width, int& height, std::string& error);

}  // namespace tessaly::cli
