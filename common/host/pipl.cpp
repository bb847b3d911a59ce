/*
 * Parses an effect module's binary property list into a PiplInfo, reporting the first problem as
 * text with the property's index, key and byte offset. A Reader cursor walks the 10-byte header
 * and then each property's 16-byte header. Each property's data is cut out as its own span before
 * it is read, so a bad string can never read into the next property. The Pascal, C-string and
 * little-endian helpers decode that span by key. After the loop, the kind, name and entry-point
 * properties must all have been seen.
 */
#include "common/host/pipl.h"

#include <string>

namespace tessaly::host {
namespace {

// Reads little-endian values from a cursor. The reads themselves do no bounds checks, so callers
// call has() before each group of reads.
struct Reader {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;

    // Compares n with the bytes left instead of computing at + n, so a huge length cannot wrap
    // around. This relies on at never passing the end, which every advance keeps.
    bool has(std::size_t n) const { return n <= bytes.size() - at; }
    uint32_t u8() { return bytes[at++]; }
    // Low byte first: the bytes 1, 0 give 1.
    uint32_t u16() { uint32_t lo = u8(); return lo | (u8() << 8); }
    uint32_t u32() { uint32_t lo = u16(); return lo | (u16() << 16); }
    std::string reversedCode() {
        std::string s(4, '\0');
        // Fills the string from its last character backward, so the stored bytes "MIB8" come back
        // as "8BIM".
        for (std::size_t i = 4; i-- > 0;) s[i] = static_cast<char>(u8());
        return s;
    }
};

std::string describe(std::size_t index, const std::string& key, std::size_t offset) {
    return "property " + std::to_string(index) + " ('" + key + "') at byte " + std::to_string(offset);
}

// A Pascal string filling `data`: its length byte must fit inside the data.
bool readPascal(std::span<const uint8_t> data, std::string& out) {
    // data[0] + 1u is unsigned, so it cannot overflow. With a length byte of 5 in 8 bytes of data,
    // 6 <= 8 passes, 5 characters are read and the two padding bytes are ignored.
    if (data.empty() || data[0] + 1u > data.size()) return false;
    out.assign(reinterpret_cast<const char*>(data.data()) + 1, data[0]);
    return true;
}

// A zero-terminated string inside `data`.
bool readCString(std::span<const uint8_t> data, std::string& out) {
    // Stops at the first zero, so padding zeros after the terminator are ignored. Data with no
    // zero fails.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 0) {
            out.assign(reinterpret_cast<const char*>(data.data()), i);
            return true;
        }
    }
    return false;
}

// Callers check that the span holds at least 4 bytes first.
uint32_t le32(std::span<const uint8_t> d) {
    return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}
uint16_t le16(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[0] | d[1] << 8); }

}  // namespace

PiplParseResult parsePipl(std::span<const uint8_t> bytes) {
    PiplParseResult result;
    // Marks the result failed and returns a copy of it, so each check can end the parse in one
    // statement.
    auto fail = [&](std::string message) {
        result.ok = false;
        result.error = std::move(message);
        return result;
    };

    Reader r{bytes};
    // The 10 bytes are the u16 marker, the u32 list version and the u32 count.
    if (!r.has(10)) return fail("property list: " + std::to_string(bytes.size()) + " bytes, the header needs 10");
    uint32_t marker = r.u16();
    uint32_t listVersion = r.u32();
    uint32_t count = r.u32();
    if (marker != 1 || listVersion != 0)
        return fail("property list: header word " + std::to_string(marker) + " and version " +
                    std::to_string(listVersion) + ", expected 1 and 0");

    PiplInfo& info = result.info;
    bool sawKind = false, sawName = false, sawEntry = false;
    // The count is not bounded. A count larger than the data holds fails at the truncated-header
    // check below.
    for (uint32_t i = 0; i < count; ++i) {
        std::size_t start = r.at;
        if (!r.has(16)) return fail(describe(i, "?", start) + ": truncated property header");
        std::string vendor = r.reversedCode();
        std::string key = r.reversedCode();
        r.u32();   // identifier, always 0 in our modules; not interpreted
        uint32_t length = r.u32();
        if (vendor != "8BIM") return fail(describe(i, key, start) + ": vendor '" + vendor + "', expected '8BIM'");
        if (!r.has(length))
            return fail(describe(i, key, start) + ": data of " + std::to_string(length) + " bytes overruns the list (" +
                        std::to_string(bytes.size() - r.at) + " left)");
        // The cursor moves past the data before it is interpreted, so an unknown key is skipped
        // simply by falling through every branch.
        std::span<const uint8_t> data = bytes.subspan(r.at, length);
        r.at += length;
        // The key is recorded before its data is checked, so unknown and repeated keys are listed
        // as well. A repeated key's later value overwrites the earlier one.
        info.keys.push_back(key);

        auto needs = [&](std::size_t n) { return data.size() >= n; };
        bool good = true;
        if (key == "kind") {
            good = needs(4);
            if (good) {
                info.kind.assign(4, '\0');
                // Reverses the four bytes just as reversedCode does.
                for (std::size_t k = 0; k < 4; ++k) info.kind[k] = static_cast<char>(data[3 - k]);
                sawKind = true;
            }
        } else if (key == "name") {
            good = sawName = readPascal(data, info.name);
        } else if (key == "catg") {
            good = readPascal(data, info.category);
        } else if (key == "eMNA") {
            good = readPascal(data, info.matchName);
        } else if (key == "wx86") {
            good = sawEntry = readCString(data, info.entryPoint);
        } else if (key == "ePVR" || key == "eSVR") {
            good = needs(4);
            if (good) {
                // The stored words 2, 0 give major 2 and minor 0.
                uint16_t major = le16(data), minor = le16(data.subspan(2));
                (key == "ePVR" ? info.listVersionMajor : info.specVersionMajor) = major;
                (key == "ePVR" ? info.listVersionMinor : info.specVersionMinor) = minor;
            }
        } else if (key == "eVER" || key == "eGLO" || key == "aeFL") {
            good = needs(4);
            if (good) (key == "eVER" ? info.version : key == "eGLO" ? info.outFlags : info.aeFlags) = le32(data);
        } else if (key == "eINF") {
            good = needs(2);
            if (good) {
                info.infoFlags = le16(data);
                // Its data is two bytes, followed by two zero bytes of padding.
                if (r.has(2)) r.at += 2;
            }
        }
        if (!good) return fail(describe(i, key, start) + ": malformed data of " + std::to_string(length) + " bytes");
    }
    // These checks run after the loop, so the required properties may appear in any order.
    if (!sawKind) return fail("property list: no 'kind' property");
    if (!sawName) return fail("property list: no 'name' property");
    if (!sawEntry) return fail("property list: no 'wx86' entry point");
    result.ok = true;
    return result;
}

}  // namespace tessaly::host
