/*
 * Checks buildPipl and parsePipl against each other and against the byte layout. A description is
 * turned at compile time into a byte array whose length piplSize computes from that same
 * description. The tests read the eleven properties back in order and compare the leading bytes
 * with a layout written by hand. They also check that names and numbers follow the description,
 * and that each damaged copy of the list is refused with an error message.
 */
#include "common/host/pipl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using tessaly::host::buildPipl;
using tessaly::host::parsePipl;
using tessaly::host::PiplDescription;
using tessaly::host::piplSize;

// The version and out flags are the same words the dispatch test expects at global setup.
constexpr PiplDescription kDescription{"Tessaly Lumbrey", "Quorvant", "Tessaly Lumbrey", "main", 0x00080600, 0x06008454};
// The template argument is piplSize of the same description, so the array length and its contents
// come from one source.
constexpr auto kBytes = buildPipl<piplSize(kDescription)>(kDescription);

// Takes ints so the layouts below can mix character literals with small numbers; each value is
// narrowed to uint8_t.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(Pipl, ReadsBackElevenPropertiesInOrder) {
    auto result = parsePipl(kBytes);
    ASSERT_TRUE(result.ok) << result.error;
    const auto& info = result.info;
    EXPECT_EQ(info.keys, (std::vector<std::string>{"kind", "name", "catg", "wx86", "ePVR", "eSVR", "eVER", "eINF",
                                                   "eGLO", "eMNA", "aeFL"}));
    EXPECT_EQ(info.kind, "eFKT");
    EXPECT_EQ(info.name, "Tessaly Lumbrey");
    EXPECT_EQ(info.category, "Quorvant");
    EXPECT_EQ(info.entryPoint, "main");
    EXPECT_EQ(info.matchName, "Tessaly Lumbrey");
    // The list version 2.0, spec version 12.5 and zero info and ae flags are not part of the
    // description, so buildPipl itself supplies them.
    EXPECT_EQ(info.listVersionMajor, 2);
    EXPECT_EQ(info.listVersionMinor, 0);
    EXPECT_EQ(info.specVersionMajor, 12);
    EXPECT_EQ(info.specVersionMinor, 5);
    EXPECT_EQ(info.version, 0x00080600u);
    EXPECT_EQ(info.outFlags, 0x06008454u);
    EXPECT_EQ(info.infoFlags, 0);
    EXPECT_EQ(info.aeFlags, 0u);
}

// The first bytes written out by hand from the layout: header, then "kind"
// and "name" with vendor and key reversed and the name padded to 16 bytes.
TEST(Pipl, BytesMatchTheLayout) {
    // Multi-byte numbers are little-endian. Each property header is 16 bytes: vendor, key, four
    // zero bytes, then a four-byte length. String values are padded to a multiple of 4; the name
    // needs none, since its length byte plus 15 characters is already 16.
    const std::vector<uint8_t> head = bytesOf({
        1, 0, 0, 0, 0, 0, 11, 0, 0, 0,                                  // u16 1, u32 0, u32 11
        'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,  // kind, length 4
        'T', 'K', 'F', 'e',                                             // "eFKT" reversed
        'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 16, 0, 0, 0, // name, length 16
        15, 'T', 'e', 's', 's', 'a', 'l', 'y', ' ', 'L', 'u', 'm', 'b', 'r', 'e', 'y',
        'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 12, 0, 0, 0, // catg, 1 + 8 padded to 12
        8, 'Q', 'u', 'o', 'r', 'v', 'a', 'n', 't', 0, 0, 0,
        'M', 'I', 'B', '8', '6', '8', 'x', 'w', 0, 0, 0, 0, 8, 0, 0, 0,  // wx86, "main\0" padded to 8
        'm', 'a', 'i', 'n', 0, 0, 0, 0,
    });
    // Only the prefix through wx86 is compared; the later properties are found by search below.
    ASSERT_GE(kBytes.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(kBytes.begin(), kBytes.begin() + static_cast<long>(head.size())), head);

    // eINF: length 2, then two zero bytes before eGLO's header.
    const std::vector<uint8_t> info = bytesOf({'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                               'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0,
                                               0x54, 0x84, 0x00, 0x06});
    // std::search finds the run wherever it sits. eINF's 2-byte value is padded to 4, and eGLO
    // holds the out flags in little-endian order.
    auto found = std::search(kBytes.begin(), kBytes.end(), info.begin(), info.end());
    EXPECT_NE(found, kBytes.end());
    // The whole list: header, 11 property headers, and the data.
    EXPECT_EQ(kBytes.size(), 10u + 11 * 16 + 4 + 16 + 12 + 8 + 4 + 4 + 4 + 4 + 4 + 16 + 4);
}

// A second description with different text and numbers shows that the parsed values follow the
// description rather than fixed text.
TEST(Pipl, EachEffectGetsItsOwnName) {
    constexpr PiplDescription other{"Tessaly Sorrith", "Quorvant", "Tessaly Sorrith", "main", 1, 2};
    constexpr auto bytes = buildPipl<piplSize(other)>(other);
    auto result = parsePipl(bytes);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.info.name, "Tessaly Sorrith");
    EXPECT_EQ(result.info.matchName, "Tessaly Sorrith");
    EXPECT_EQ(result.info.version, 1u);
    EXPECT_EQ(result.info.outFlags, 2u);
}

TEST(Pipl, RefusesDamagedLists) {
    // Each case is a copy of the good list with one change, so a failure points at that change
    // alone.
    std::vector<uint8_t> good(kBytes.begin(), kBytes.end());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    for (std::size_t cut : {5u, 20u, 40u, 90u, static_cast<unsigned>(good.size() - 1)})
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut))});
    auto header = good;
    // Byte 0 is the low byte of the leading u16, which must be 1.
    header[0] = 2;
    cases.push_back({"header word", header});
    auto vendor = good;
    // Offset 10 is the first vendor byte after the 10-byte header.
    vendor[10] = 'X';
    cases.push_back({"vendor", vendor});
    auto longName = good;
    // 10 + 16 + 4 + 16 = 46 is the name's length byte; 40 claims more characters than its 16-byte
    // value can hold.
    longName[10 + 16 + 4 + 16] = 40;   // name's length byte beyond its 16 bytes
    cases.push_back({"name overruns", longName});
    auto hugeLength = good;
    // Bytes 22 to 25 are kind's length word; setting its low byte to 0xFF and its high byte to
    // 0x7F gives 0x7F0000FF, far past the end.
    hugeLength[10 + 12] = 0xFF;        // kind's length
    hugeLength[10 + 15] = 0x7F;
    cases.push_back({"length overruns", hugeLength});
    auto noTerminator = good;
    // The offsets are the header (10), kind (16 + 4), name (16 + 16), catg (16 + 12) and the wx86
    // header (16), giving 106. Eight 'x' bytes there overwrite "main" and all its padding, so no
    // terminator is left.
    std::size_t entry = 10 + 16 + 4 + 16 + 16 + 16 + 12 + 16;
    std::memset(noTerminator.data() + entry, 'x', 8);
    cases.push_back({"entry point without terminator", noTerminator});
    auto fewer = good;
    // Byte 6 is the low byte of the property count; a count of 1 means only kind is read.
    fewer[6] = 1;   // only 'kind': no name, no entry point
    cases.push_back({"missing name", fewer});

    for (const auto& c : cases) {
        auto result = parsePipl(c.bytes);
        // Each case must fail and also explain why, not just clear the flag.
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_FALSE(result.error.empty()) << c.what;
    }
}

}  // namespace
