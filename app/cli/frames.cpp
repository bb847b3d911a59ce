/*
 * Turns command-line text into frame numbers, file names and timing. parseFramePattern splits a
 * name around its one frame number, and formatFrame rebuilds the name for a given frame.
 * firstFrameOnDisk uses formatFrame to accept only names the pattern would itself produce. The
 * range, rate and size parsers fill their outputs only on success and otherwise leave a
 * ready-to-print message in error. Every integer goes through parseInt, which rejects plus signs,
 * blanks, trailing text and values outside the given bounds.
 */
#include "app/cli/frames.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/cli/image.h"

namespace tessaly::cli {

namespace {

// Parses all of `text` as a non-negative integer within [lo, hi].
bool parseInt(std::string_view text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= lo && out <= hi;
}

constexpr long long kMaxFrame = 9999999;   // keeps frame * time step inside 32-bit host times

}  // namespace

bool parseFramePattern(const std::string& text, FramePattern& pattern, std::string& error) {
    pattern = FramePattern{};
    // Literal text goes to the prefix until the number is found, then to the suffix;
    // "a%%b_%04d.png" gives prefix "a%b_", width 4 zero-padded, and suffix ".png".
    std::string* out = &pattern.prefix;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        size_t j = i + 1;
        if (j < text.size() && text[j] == '%') {
            *out += '%';
            i = j;
            continue;
        }
        bool zero = j < text.size() && text[j] == '0';
        if (zero) ++j;
        size_t digitsStart = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        long long digits = 0;
        // A width above 9, such as "%10d", fails here; "%d" with no width leaves digits at 0.
        if (j > digitsStart && !parseInt(std::string_view(text).substr(digitsStart, j - digitsStart), 0, 9, digits)) {
            error = "frame number width in \"" + text + "\" is too large (at most 9 digits)";
            return false;
        }
        if (j >= text.size() || text[j] != 'd') {
            error = "\"" + text + "\": only %d, %4d or %04d may stand for the frame number (write %% for a percent sign)";
            return false;
        }
        if (pattern.numbered) {
            error = "\"" + text + "\" has two frame numbers; it may have one";
            return false;
        }
        pattern.numbered = true;
        pattern.zeroPad = zero;
        pattern.digits = static_cast<int>(digits);
        out = &pattern.suffix;
        i = j;
    }
    return true;
}

std::string formatFrame(const FramePattern& pattern, int frame) {
    if (!pattern.numbered) return pattern.prefix;
    std::string number = std::to_string(frame);
    // "%4d" turns 7 into "   7" and "%04d" turns it into "0007"; a number longer than the width,
    // such as 12345, is kept whole.
    if (static_cast<int>(number.size()) < pattern.digits)
        number.insert(0, static_cast<size_t>(pattern.digits) - number.size(), pattern.zeroPad ? '0' : ' ');
    return pattern.prefix + number + pattern.suffix;
}

std::optional<int> firstFrameOnDisk(const FramePattern& pattern) {
    namespace fs = std::filesystem;
    if (!pattern.numbered) return std::nullopt;
    // The folder is everything up to the last slash of the text before the number.
    std::string dir = ".", namePrefix = pattern.prefix;
    if (size_t slash = pattern.prefix.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : pattern.prefix.substr(0, slash);
        namePrefix = pattern.prefix.substr(slash + 1);
    }
    // A slash after the number would put the number in a folder name, which this search of a
    // single folder cannot match.
    if (pattern.suffix.find('/') != std::string::npos) return std::nullopt;
    std::error_code ec;
    std::optional<int> best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Requiring the name to be longer than prefix plus suffix keeps the number part non-empty.
        if (name.size() <= namePrefix.size() + pattern.suffix.size() || name.compare(0, namePrefix.size(), namePrefix) != 0 ||
            name.compare(name.size() - pattern.suffix.size(), pattern.suffix.size(), pattern.suffix) != 0)
            continue;
        std::string middle = name.substr(namePrefix.size(), name.size() - namePrefix.size() - pattern.suffix.size());
        // Blank padding is skipped before parsing; a zero-padded name must start directly with a
        // digit.
        size_t lead = pattern.zeroPad ? 0 : middle.find_first_not_of(' ');
        if (lead == std::string::npos) continue;
        long long n = 0;
        if (!parseInt(std::string_view(middle).substr(lead), 0, kMaxFrame, n)) continue;
        // The round trip rejects names the pattern would not produce: under "%04d" the file
        // "frame_07.png" is skipped, because frame 7 formats as "0007".
        if (formatFrame(pattern, static_cast<int>(n)) != pattern.prefix + middle + pattern.suffix) continue;
        if (!best || n < *best) best = static_cast<int>(n);
    }
    return best;
}

bool parseFrameRange(const std::string& text, FrameRange& range, std::string& error) {
    long long a = 0, b = 0;
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // A bare count N means frames 0 to N-1, so N may be one more than kMaxFrame; "10" gives
        // frames 0..9. Text such as "-5" has an empty part before the dash and fails.
        if (parseInt(text, 1, kMaxFrame + 1, a)) {
            range = {0, static_cast<int>(a - 1)};
            return true;
        }
    } else if (parseInt(std::string_view(text).substr(0, dash), 0, kMaxFrame, a) &&
               parseInt(std::string_view(text).substr(dash + 1), 0, kMaxFrame, b) && a <= b) {
        range = {static_cast<int>(a), static_cast<int>(b)};
        return true;
    }
    error = "--frames \"" + text + "\": give a count N (frames 0 to N-1, N >= 1) or a range A-B (0 <= A <= B <= " +
            std::to_string(kMaxFrame) + ")";
    return false;
}

bool parseFrameRate(const std::string& text, FrameRate& rate, std::string& error) {
    // The message is set first so that every early return below carries it; callers should read
    // error only when false is returned.
    error = "--fps \"" + text + "\": give frames per second as a number (30, 29.97) or a ratio (30000/1001), at most 1000";
    size_t slash = text.find('/');
    long long num = 0, den = 0;
    if (slash != std::string::npos) {
        // The test num > den * 1000 caps the rate at 1000 frames per second; "30000/1001" passes
        // as 30000 ticks per second and 1001 ticks per frame.
        if (!parseInt(std::string_view(text).substr(0, slash), 1, 1000000, num) ||
            !parseInt(std::string_view(text).substr(slash + 1), 1, 1000000, den) || num > den * 1000)
            return false;
        rate = {static_cast<unsigned>(num), static_cast<int>(den)};
        return true;
    }
    // Up to three decimals, held exactly as thousandths.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Rejects "5." and anything with more than three decimals; ".5" then fails because its whole
    // part is empty.
    if (frac.size() > 3 || (dot != std::string::npos && frac.empty())) return false;
    long long w = 0, f = 0;
    if (!parseInt(whole, 0, 1000, w) || (!frac.empty() && !parseInt(frac, 0, 999, f))) return false;
    while (frac.size() < 3) frac += '0', f *= 10;
    // The fraction is padded to three digits first, so "29.97" becomes 29 * 1000 + 970 = 29970
    // thousandths.
    long long thousandths = w * 1000 + f;
    // Rejects "0" and "0.000", and anything above 1000 frames per second.
    if (thousandths < 1 || thousandths > 1000000) return false;
    rate = {static_cast<unsigned>(thousandths), 1000};
    return true;
}

bool parseSize(const std::string& text, int& width, int& height, std::string& error) {
    // Only the first x or X splits the text, so "1x2x3" fails because "2x3" is not a number.
    size_t x = text.find_first_of("xX");
    long long w = 0, h = 0;
    if (x != std::string::npos && parseInt(std::string_view(text).substr(0, x), 1, kMaxPictureSide, w) &&
        parseInt(std::string_view(text).substr(x + 1), 1, kMaxPictureSide, h)) {
        width = static_cast<int>(w);
        height = static_cast<int>(h);
        return true;
    }
    error = "--size \"" + text + "\": give WIDTHxHEIGHT in pixels, each 1 to " + std::to_string(kMaxPictureSide);
    return false;
}

}  // namespace tessaly::cli
