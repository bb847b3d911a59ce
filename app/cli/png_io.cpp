#include "app/cli/png_io.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tessaly::cli {

// libpng reports a broken file by calling our error function, which must not
// return: it longjmps back to the setjmp of the libpng call in progress. A
// longjmp skips destructors, so every function below that calls setjmp is a
// small stage holding only trivially destructible locals; the vectors and
// strings live in the callers, whose frames the jump never crosses.

namespace {

struct PngSession {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[200] = {};   // libpng's own words for the last error
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
    std::snprintf(session->message, sizeof session->message, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}   // warnings (a bad gamma chunk) do not stop a read

std::string describeErrno(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// Stage 1: header and transforms. Output rows are RGBA, 16 bits, host order.
bool readHeaderStage(PngSession* s, FILE* file, bool expand, png_uint_32* width, png_uint_32* height,
                     int* bitDepth) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_init_io(s->png, file);
    png_set_user_limits(s->png, kMaxPictureSide, kMaxPictureSide);
    png_read_info(s->png, s->info);
    *width = png_get_image_width(s->png, s->info);
    *height = png_get_image_height(s->png, s->info);
    *bitDepth = png_get_bit_depth(s->png, s->info);
    if (!expand) return true;
    int colorType = png_get_color_type(s->png, s->info);
    png_set_expand(s->png);   // palette -> RGB, gray below 8 bits -> 8, tRNS -> alpha
    if (!(colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(s->png);
    png_set_expand_16(s->png);   // 8 -> 16 bits by repeating the byte: v * 257
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(s->png, s->info, PNG_INFO_tRNS))
        png_set_add_alpha(s->png, 0xffff, PNG_FILLER_AFTER);
    png_set_swap(s->png);   // 16-bit samples are big-endian in the file
    png_set_interlace_handling(s->png);
    png_read_update_info(s->png, s->info);
    if (png_get_rowbytes(s->png, s->info) != static_cast<png_size_t>(*width) * 8) {
        std::snprintf(s->message, sizeof s->message, "unexpected row layout after expansion");
        return false;
    }
    return true;
}

// Stage 2: the pixels.
bool readRowsStage(PngSession* s, png_bytepp rows) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_read_image(s->png, rows);
    png_read_end(s->png, nullptr);
    return true;
}

bool writeStage(PngSession* s, FILE* file, png_uint_32 width, png_uint_32 height, int bitDepth,
                png_bytepp rows) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_init_io(s->png, file);
    png_set_IHDR(s->png, s->info, width, height, bitDepth, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(s->png, 3);   // frames are written often; size matters less than time
    png_write_info(s->png, s->info);
    if (bitDepth == 16) png_set_swap(s->png);
    png_write_image(s->png, rows);
    png_write_end(s->png, nullptr);
    return true;
}

struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
};

// Opens the file, checks the signature and runs one read with `expand` on or off.
bool readPngImpl(const std::string& path, Image* image, PngHeader& header, std::string& error) {
    FileCloser f{std::fopen(path.c_str(), "rb")};
    if (!f.file) {
        error = describeErrno(path, "cannot open");
        return false;
    }
    unsigned char signature[8] = {};
    size_t got = std::fread(signature, 1, sizeof signature, f.file);
    if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error = path + ": not a PNG file";
        return false;
    }
    std::rewind(f.file);

    PngSession session;
    session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, onPngError, onPngWarning);
    if (session.png) session.info = png_create_info_struct(session.png);
    if (!session.png || !session.info) {
        png_destroy_read_struct(&session.png, &session.info, nullptr);
        error = path + ": out of memory";
        return false;
    }

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0;
    bool ok = readHeaderStage(&session, f.file, image != nullptr, &width, &height, &bitDepth);
    if (ok) {
        header = {static_cast<int>(width), static_cast<int>(height), bitDepth};
        if (image) {
            image->width = header.width;
            image->height = header.height;
            image->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
            std::vector<png_bytep> rows(height);
            for (png_uint_32 y = 0; y < height; ++y)
                rows[y] = reinterpret_cast<png_bytep>(image->pixels.data() + static_cast<size_t>(y) * width * 4);
            ok = readRowsStage(&session, rows.data());
        }
    }
    png_destroy_read_struct(&session.png, &session.info, nullptr);
    if (!ok) {
        error = path + ": unreadable PNG (" + session.message + ")";
        if (image) *image = Image{};
    }
    return ok;
}

}  // namespace

bool readPngHeader(const std::string& path, PngHeader& header, std::string& error) {
    return readPngImpl(path, nullptr, header, error);
}

bool readPng(const std::string& path, Image& image, std::string& error, PngHeader* header) {
    PngHeader h;
    bool ok = readPngImpl(path, &image, h, error);
    if (ok && header) *header = h;
    return ok;
}

bool writePng(const std::string& path, const Image& image, int bitDepth, std::string& error) {
    if (bitDepth != 8 && bitDepth != 16) {
        error = path + ": bit depth must be 8 or 16";
        return false;
    }
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
        error = path + ": empty or inconsistent picture";
        return false;
    }
    // Packed rows in the file's channel order (RGBA, like ours).
    const size_t rowSamples = static_cast<size_t>(image.width) * 4;
    std::vector<uint8_t> bytes8;
    std::vector<png_bytep> rows(image.height);
    if (bitDepth == 8) {
        bytes8.resize(image.pixels.size());
        for (size_t i = 0; i < bytes8.size(); ++i) bytes8[i] = to8(image.pixels[i]);
        for (int y = 0; y < image.height; ++y) rows[y] = bytes8.data() + y * rowSamples;
    } else {
        // libpng only reads the rows; the const_cast is for its C signature.
        auto* base = reinterpret_cast<png_bytep>(const_cast<uint16_t*>(image.pixels.data()));
        for (int y = 0; y < image.height; ++y) rows[y] = base + y * rowSamples * 2;
    }

    // A complete file appears under `path` by rename, or nothing does.
    std::string dir = ".", name = path;
    if (size_t slash = path.rfind('/'); slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    std::string temp = (dir == "/" ? "" : dir) + "/." + name + ".tmp" + std::to_string(getpid());
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) {
        error = describeErrno(path, "cannot write");
        return false;
    }

    PngSession session;
    session.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, onPngError, onPngWarning);
    if (session.png) session.info = png_create_info_struct(session.png);
    bool ok = session.png && session.info &&
              writeStage(&session, file, static_cast<png_uint_32>(image.width),
                         static_cast<png_uint_32>(image.height), bitDepth, rows.data());
    png_destroy_write_struct(&session.png, &session.info);
    bool flushed = std::fflush(file) == 0;
    bool closed = std::fclose(file) == 0;
    if (!ok || !flushed || !closed) {
        error = ok ? describeErrno(path, "cannot write") : path + ": cannot encode PNG (" + session.message + ")";
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        error = describeErrno(path, "cannot write");
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tessaly::cli
