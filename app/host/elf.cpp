/*
 * Reads a 64-bit little-endian ELF shared object held in memory, without loading it. readSections
 * checks the ELF header and section table and proves each section with file bytes lies inside the
 * image. Both elfSection and elfExportedSymbols start from it: the first matches section names in
 * the section-name string table, and the second walks the dynamic symbol tables. Record reads go
 * through readAt, inside or tableString, which compare offsets against the buffer before touching
 * it. readFileBytes supplies the image from disk, refusing files over 1 GiB.
 */
#include "app/host/elf.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <optional>

namespace tessaly::host {
namespace {

// 1 << 30 bytes is the 1 GiB limit that readFileBytes enforces.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// Copies a record out of the image when [offset, offset + sizeof(T)) lies inside it.
template <typename T>
std::optional<T> readAt(std::span<const uint8_t> image, uint64_t offset) {
    // Comparing size - offset after checking offset <= size avoids forming offset + sizeof(T),
    // which could wrap for a huge offset taken from the file.
    if (offset > image.size() || image.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

// [offset, offset + size) lies inside the image.
bool inside(std::span<const uint8_t> image, uint64_t offset, uint64_t size) {
    // The same wrap-free form as readAt; an empty range at offset == size counts as inside.
    return offset <= image.size() && size <= image.size() - offset;
}

// A zero-terminated string at `offset` of a string table section.
std::optional<std::string_view> tableString(std::span<const uint8_t> image, const Elf64_Shdr& table,
                                            uint64_t offset) {
    // readSections has proven the table lies in the image; memchr searches only the rest of the
    // table, so a name without its terminator yields nullopt instead of running past it.
    if (offset >= table.sh_size) return std::nullopt;
    const char* begin = reinterpret_cast<const char*>(image.data() + table.sh_offset + offset);
    const void* end = std::memchr(begin, 0, table.sh_size - offset);
    if (end == nullptr) return std::nullopt;
    return std::string_view(begin, static_cast<std::size_t>(static_cast<const char*>(end) - begin));
}

struct Sections {
    std::vector<Elf64_Shdr> headers;
    Elf64_Shdr names{};   // the section-name string table
};

Result<Sections> readSections(std::span<const uint8_t> image) {
    using R = Result<Sections>;
    // A file that starts with the ELF magic but is shorter than a header gets this specific
    // message; other short files fall through to "not an ELF file".
    if (image.size() >= SELFMAG && std::memcmp(image.data(), ELFMAG, SELFMAG) == 0 && image.size() < sizeof(Elf64_Ehdr))
        return R::failure("too short for an ELF header (" + std::to_string(image.size()) + " bytes)");
    auto header = readAt<Elf64_Ehdr>(image, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0)
        return R::failure("not an ELF file");
    if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB)
        return R::failure("not a 64-bit little-endian ELF file");
    if (header->e_type != ET_DYN) return R::failure("not a shared object");
    if (header->e_shoff == 0) return R::failure("the file has no section table");
    // Entries are copied as Elf64_Shdr, so any other entry size is refused.
    if (header->e_shentsize != sizeof(Elf64_Shdr))
        return R::failure("section headers of " + std::to_string(header->e_shentsize) + " bytes, expected " +
                          std::to_string(sizeof(Elf64_Shdr)));

    // With 0xff00 sections or more, the counts move into section 0.
    auto first = readAt<Elf64_Shdr>(image, header->e_shoff);
    if (!first) return R::failure("the section table lies outside the file");
    // An e_shnum of 0 means the real count is in section 0's sh_size; SHN_XINDEX likewise moves
    // the name-table index into section 0's sh_link.
    uint64_t count = header->e_shnum != 0 ? header->e_shnum : first->sh_size;
    uint64_t namesIndex = header->e_shstrndx != SHN_XINDEX ? header->e_shstrndx : first->sh_link;
    // Bounding count by size / sizeof(Elf64_Shdr) first keeps count * sizeof from overflowing
    // before inside() checks the whole table.
    if (count == 0 || count > image.size() / sizeof(Elf64_Shdr) ||
        !inside(image, header->e_shoff, count * sizeof(Elf64_Shdr)))
        return R::failure("the section table lies outside the file");
    if (namesIndex >= count) return R::failure("the section-name table index is out of range");

    Sections s;
    s.headers.resize(static_cast<std::size_t>(count));
    // memcpy copies into the vector instead of reading headers in place, where the buffer may not
    // be aligned for Elf64_Shdr.
    std::memcpy(s.headers.data(), image.data() + header->e_shoff, static_cast<std::size_t>(count) * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& h : s.headers) {
        // NOBITS and NULL sections occupy no file bytes; every other section is proven inside the
        // file here, and later copies and string lookups rely on this.
        if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL && !inside(image, h.sh_offset, h.sh_size))
            return R::failure("a section lies outside the file (the file is truncated or damaged)");
    }
    s.names = s.headers[static_cast<std::size_t>(namesIndex)];
    if (s.names.sh_type != SHT_STRTAB) return R::failure("the section-name table is not a string table");
    return s;
}

}  // namespace

Result<std::vector<uint8_t>> readFileBytes(const std::filesystem::path& file) {
    using R = Result<std::vector<uint8_t>>;
    std::error_code ec;
    // Anything but a regular file, including a missing file or a directory, is reported as no such
    // file.
    if (!std::filesystem::is_regular_file(file, ec)) return R::failure(file.string() + ": no such file");
    std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) return R::failure(file.string() + ": " + ec.message());
    if (size > kMaxFileBytes) return R::failure(file.string() + ": larger than 1 GiB");
    std::ifstream in(file, std::ios::binary);
    if (!in) return R::failure(file.string() + ": cannot be opened");
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A gcount below the expected size means fewer bytes arrived than file_size reported.
    if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return R::failure(file.string() + ": read failed");
    return bytes;
}

Result<std::vector<uint8_t>> elfSection(std::span<const uint8_t> image, std::string_view name) {
    using R = Result<std::vector<uint8_t>>;
    auto sections = readSections(image);
    if (!sections) return R::failure(sections.error());
    for (const Elf64_Shdr& h : sections->headers) {
        auto hName = tableString(image, sections->names, h.sh_name);
        // Unreadable names are skipped rather than failing the call; the first section with a
        // matching name wins.
        if (!hName || *hName != name) continue;
        if (h.sh_type == SHT_NOBITS) return R::failure("section " + std::string(name) + " has no bytes in the file");
        // This section is not NOBITS, so readSections has already proven its range lies inside the
        // image.
        auto begin = image.begin() + static_cast<std::ptrdiff_t>(h.sh_offset);
        return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(h.sh_size));
    }
    return R::failure("no section " + std::string(name));
}

Result<std::vector<std::string>> elfExportedSymbols(std::span<const uint8_t> image) {
    using R = Result<std::vector<std::string>>;
    auto sections = readSections(image);
    if (!sections) return R::failure(sections.error());
    std::vector<std::string> names;
    for (const Elf64_Shdr& table : sections->headers) {
        // Every SHT_DYNSYM table is read, and their names are appended in table order.
        if (table.sh_type != SHT_DYNSYM) continue;
        if (table.sh_entsize != sizeof(Elf64_Sym)) return R::failure("dynamic symbols of an unexpected size");
        // sh_link names this table's string table; it is range-checked before it is used to index
        // the headers.
        if (table.sh_link >= sections->headers.size()) return R::failure("dynamic symbol names out of range");
        const Elf64_Shdr& strings = sections->headers[table.sh_link];
        if (strings.sh_type != SHT_STRTAB) return R::failure("dynamic symbol names are not a string table");
        // A trailing partial entry, left when sh_size is not a multiple of the entry size, is
        // ignored.
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            auto sym = readAt<Elf64_Sym>(image, table.sh_offset + at);
            if (!sym) return R::failure("dynamic symbol table truncated");
            int binding = ELF64_ST_BIND(sym->st_info);
            int type = ELF64_ST_TYPE(sym->st_info);
            int visibility = ELF64_ST_VISIBILITY(sym->st_other);
            // Undefined symbols are imports, not definitions.
            if (sym->st_shndx == SHN_UNDEF) continue;
            // STB_GNU_UNIQUE is accepted alongside global and weak bindings.
            if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            // Section and file symbols are dropped; every other type passes.
            if (type == STT_SECTION || type == STT_FILE) continue;
            auto name = tableString(image, strings, sym->st_name);
            // A bad name fails the whole call rather than skipping the symbol.
            if (!name) return R::failure("a dynamic symbol name lies outside its table");
            names.emplace_back(*name);
        }
    }
    return names;
}

}  // namespace tessaly::host
