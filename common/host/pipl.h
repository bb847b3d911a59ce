// The property list: a small binary record every effect module carries as
// data in its ELF section ".pipl", so that a host learns the effect's name,
// category, entry point, version and flags from the file before it loads
// any code of the module.
//
// Byte layout, little-endian:
//
//   u16 1 | u32 0 (list version) | u32 property count (11)
//   then each property:
//   +--------+--------+--------------+-------------+------------------+
//   | vendor | key    | u32 id (0)   | u32 length  | length bytes     |
//   | "MIB8" | "dnik" |              |             | of data          |
//   +--------+--------+--------------+-------------+------------------+
//   vendor "8BIM" and the four-character key are stored with their four
//   bytes reversed ("kind" is stored "dnik").
//
// Strings are padded with zero bytes to a multiple of four and `length`
// counts the padding. A Pascal string is a length byte and the characters;
// the entry point name is zero-terminated. The properties, in order:
//
//   kind  "eFKT" (stored reversed), 4      eSVR  u16 12, u16 5
//   name  Pascal string: display name      eVER  u32 packed version
//   catg  Pascal string: category          eINF  u16 0, length 2, then 2 zero bytes
//   wx86  entry point, zero-terminated     eGLO  u32 out-flags
//   ePVR  u16 2, u16 0                     eMNA  Pascal string: match name
//                                          aeFL  u32 0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::host {

inline constexpr char kPiplSectionName[] = ".pipl";
inline constexpr uint32_t kPiplPropertyCount = 11;

// What one module declares about itself.
struct PiplDescription {
    std::string_view name;         // display name, at most 255 characters
    std::string_view category;     // at most 255 characters
    std::string_view matchName;    // at most 255 characters
    std::string_view entryPoint;   // exported symbol the host calls
    uint32_t version;              // packed as PF_VERSION; equals `my_version`
    uint32_t outFlags;             // equals `out_flags` of global setup
};

// Everything a host reads back from a property list.
struct PiplInfo {
    std::string kind;                        // "eFKT" for an effect
    std::string name;
    std::string category;
    std::string entryPoint;
    std::string matchName;
    uint16_t listVersionMajor = 0, listVersionMinor = 0;   // ePVR
    uint16_t specVersionMajor = 0, specVersionMinor = 0;   // eSVR
    uint32_t version = 0;                    // eVER
    uint16_t infoFlags = 0;                  // eINF
    uint32_t outFlags = 0;                   // eGLO
    uint32_t aeFlags = 0;                    // aeFL
    std::vector<std::string> keys;           // every property key in file order, as read ("kind")
};

struct PiplParseResult {
    bool ok = false;
    PiplInfo info;        // valid when ok
    std::string error;    // when not ok: which property, at which byte, and what is wrong
};

// Reads a property list. Unknown keys are skipped (their keys are listed);
// bytes after the last property are ignored (a section may be padded).
// Fails on a truncated record, a wrong header or vendor, a string that
// overruns its property, or a missing name, kind or entry point.
PiplParseResult parsePipl(std::span<const uint8_t> bytes);

namespace pipl_detail {

constexpr std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Compile-time byte writer; a failed check stops compilation.
template <std::size_t N>
struct Writer {
    std::array<uint8_t, N> bytes{};
    std::size_t at = 0;

    constexpr void u8(uint32_t v) { bytes[at++] = static_cast<uint8_t>(v); }
    constexpr void u16(uint32_t v) { u8(v & 0xFF); u8((v >> 8) & 0xFF); }
    constexpr void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    constexpr void reversed(std::string_view four) {
        if (four.size() != 4) throw "a property code has four characters";
        for (std::size_t i = 4; i-- > 0;) u8(static_cast<uint8_t>(four[i]));
    }
    constexpr void property(std::string_view key, std::size_t length) {
        reversed("8BIM");
        reversed(key);
        u32(0);
        u32(static_cast<uint32_t>(length));
    }
    // Zero bytes up to `end`, the end of the property's padded data.
    constexpr void padTo(std::size_t end) { while (at < end) u8(0); }
    constexpr void pascal(std::string_view key, std::string_view text) {
        if (text.size() > 255) throw "a property-list string holds at most 255 characters";
        property(key, padded4(1 + text.size()));
        std::size_t end = at + padded4(1 + text.size());
        u8(static_cast<uint32_t>(text.size()));
        for (char c : text) u8(static_cast<uint8_t>(c));
        padTo(end);
    }
    constexpr void cString(std::string_view key, std::string_view text) {
        property(key, padded4(text.size() + 1));
        std::size_t end = at + padded4(text.size() + 1);
        for (char c : text) u8(static_cast<uint8_t>(c));
        u8(0);
        padTo(end);
    }
};

}  // namespace pipl_detail

// Bytes of the property list for `d`; the array size for buildPipl.
consteval std::size_t piplSize(const PiplDescription& d) {
    using pipl_detail::padded4;
    return 10 + kPiplPropertyCount * 16                 // header, property headers
           + 4 + padded4(1 + d.name.size()) + padded4(1 + d.category.size())
           + padded4(d.entryPoint.size() + 1) + 4 + 4 + 4   // kind, name, catg, wx86, ePVR, eSVR, eVER
           + 4 + 4 + padded4(1 + d.matchName.size()) + 4;   // eINF (2 + 2 zero bytes), eGLO, eMNA, aeFL
}

// The property list as compile-time data: `buildPipl<piplSize(d)>(d)`.
template <std::size_t N>
consteval std::array<uint8_t, N> buildPipl(const PiplDescription& d) {
    pipl_detail::Writer<N> w;
    w.u16(1);
    w.u32(0);
    w.u32(kPiplPropertyCount);
    w.property("kind", 4);
    w.reversed("eFKT");
    w.pascal("name", d.name);
    w.pascal("catg", d.category);
    w.cString("wx86", d.entryPoint);
    w.property("ePVR", 4);
    w.u16(2);
    w.u16(0);
    w.property("eSVR", 4);
    w.u16(12);
    w.u16(5);
    w.property("eVER", 4);
    w.u32(d.version);
    w.property("eINF", 2);
    w.u16(0);
    w.u16(0);   // the two zero bytes after eINF's data
    w.property("eGLO", 4);
    w.u32(d.outFlags);
    w.pascal("eMNA", d.matchName);
    w.property("aeFL", 4);
    w.u32(0);
    if (w.at != N) throw "piplSize and buildPipl disagree";
    return w.bytes;
}

}  // namespace tessaly::host
