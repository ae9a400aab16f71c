/*
 * Decides from a file's first bytes whether they form a WDF header, and words the reason when they
 * do not. The checks run from the outermost mark inward: known foreign formats, the RIFF mark, the
 * form type, the chunk names and last the format tag. The first one that fails settles both status
 * and text. Each length check stands before the bytes it covers are looked at.
 */
#include "classify.h"

#include <cstdio>
#include <cstring>

#include "block_walk.h"
#include "wdf.h"

namespace wdflib {

namespace {

// Compares exactly four bytes, so the caller must first make sure that many are there.
bool FourccAt(const uint8_t *pb, const char *pszFourcc) { return std::memcmp(pb, pszFourcc, 4) == 0; }

struct Magic {
    const char *pszBytes;
    const char *pszWhat;
};

const Magic kOtherFormats[] = {{"fLaC", "a FLAC file"},          {"FORM", "an IFF/AIFF file"},
                               {".snd", "a Sun/NeXT audio file"}, {"OggS", "an Ogg file"},
                               {"ID3\x03", "an MP3 file"},       {"RIFX", "a big-endian RIFF file"}};

}  // namespace

// The longest result is four escapes of four characters and the terminator, 17 bytes. The bytes 57
// 41 56 00 come out as WAV\x00.
void FourccText(const uint8_t *pb, char *szOut, size_t cbOut) {
    size_t at = 0;
    szOut[0] = '\0';
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = pb[i];
        const int n = c >= 0x20 && c < 0x7F ? std::snprintf(szOut + at, cbOut - at, "%c", c)
                                            : std::snprintf(szOut + at, cbOut - at, "\\x%02X", c);
        // snprintf returns the length it wanted to write, so a value not below the room left means
        // the text was cut; the loop stops there with the buffer terminated.
        if (n < 0 || static_cast<size_t>(n) >= cbOut - at) return;
        at += static_cast<size_t>(n);
    }
}

int ClassifyHeader(const uint8_t *pb, size_t n, uint64_t ullFileSize, char *szWhy, size_t cbWhy) {
    const auto ullSize = static_cast<unsigned long long>(ullFileSize);
    if (ullFileSize == 0) {
        std::snprintf(szWhy, cbWhy, "is empty, not a WDF file");
        return WDF_ERR_NOT_WDF;
    }
    if (n >= 4) {
        for (const Magic &magic : kOtherFormats) {
            if (FourccAt(pb, magic.pszBytes)) {
                std::snprintf(szWhy, cbWhy, "is %s, not a WDF file", magic.pszWhat);
                return WDF_ERR_NOT_WDF;
            }
        }
    }
    if (n < 4 || !FourccAt(pb, "RIFF")) {
        std::snprintf(szWhy, cbWhy, "is not a WDF file (it does not start with a RIFF header)");
        return WDF_ERR_NOT_WDF;
    }
    // The form type occupies bytes 8 to 11, so it takes 12 bytes to read it.
    if (n < 12) {
        std::snprintf(szWhy, cbWhy, "is too short to be a WDF file (%llu bytes, the header alone is 44)", ullSize);
        return WDF_ERR_NOT_WDF;
    }
    if (FourccAt(pb + 8, "WAVE")) {
        std::snprintf(szWhy, cbWhy, "is a plain RIFF WAVE file, not a WDF file (its form type is \"WAVE\", not \"WDF \")");
        return WDF_ERR_NOT_WDF;
    }
    if (!FourccAt(pb + 8, "WDF ")) {
        // Bytes that are no printable character are written as \xNN.
        char szForm[20];
        FourccText(pb + 8, szForm, sizeof szForm);
        std::snprintf(szWhy, cbWhy, "is a RIFF file of form \"%s\", not a WDF file", szForm);
        return WDF_ERR_NOT_WDF;
    }
    // From here on the form type is known to be "WDF ", so failures become WDF_ERR_BAD_HEADER: a
    // 30-byte file gets that status, a 10-byte one WDF_ERR_NOT_WDF.
    if (n < WDF_FILE_HEADER_SIZE) {
        std::snprintf(szWhy, cbWhy, "ends inside its WDF header (%llu of 44 bytes)", ullSize);
        return WDF_ERR_BAD_HEADER;
    }
    if (!FourccAt(pb + 12, "fmt ")) {
        std::snprintf(szWhy, cbWhy, "has a WDF header without the \"fmt \" chunk at offset 12");
        return WDF_ERR_BAD_HEADER;
    }
    if (!FourccAt(pb + 36, "data")) {
        std::snprintf(szWhy, cbWhy, "has a WDF header without the \"data\" chunk at offset 36");
        return WDF_ERR_BAD_HEADER;
    }
    WdfFileHeader header{};
    WdfUnpackFileHeader(pb, &header);
    if (header.waveHeader.usFormatTag != WDF_FORMAT_TAG) {
        std::snprintf(szWhy, cbWhy, "has form type \"WDF \" but format tag %u, not 761",
                      static_cast<unsigned>(header.waveHeader.usFormatTag));
        return WDF_ERR_BAD_HEADER;
    }
    // On success szWhy is left as it was, so callers should read it only after an error.
    return WDF_OK;
}

}  // namespace wdflib
