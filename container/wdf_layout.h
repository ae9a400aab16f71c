// wdf_layout.h - the WDF file layout: the 44-byte file header at offset 0
// and the 16-byte header that opens every block behind it.
//
// A WDF file is a RIFF file of form "WDF " whose 16-byte "fmt " chunk holds
// format tag 761 and the PCM format of the decoded audio, followed by a
// "data" chunk that runs to the end of the file and holds independently
// decodable blocks, each a WdfBlockHeader and codeCount + extraLength
// payload bytes.
#ifndef WDF_CONTAINER_WDF_LAYOUT_H
#define WDF_CONTAINER_WDF_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "mmio.h"

constexpr ULONG WDF_FILE_HEADER_SIZE = 44;
constexpr ULONG WDF_BLOCK_HEADER_SIZE = 16;
constexpr USHORT WDF_FORMAT_TAG = 761;  // in the file; applications see 1 (PCM)
constexpr USHORT WDF_PCM_FORMAT_TAG = MMIO_WAVE_FORMAT_PCM;

// The file header, as values. Offsets are those of the file.
struct WdfFileHeader {
    FOURCC fccRiff;           // 0: "RIFF"
    ULONG ulRiffSize;         // 4: data size + 36
    FOURCC fccForm;           // 8: "WDF "
    FOURCC fccFormat;         // 12: "fmt "
    ULONG ulFormatLength;     // 16: 16
    WAVE_HEADER waveHeader;   // 20: format tag 761, channels, rate, bytes/s, align, bits
    FOURCC fccData;           // 36: "data"
    ULONG ulDataSize;         // 40: bytes of blocks
};
static_assert(sizeof(WdfFileHeader) == WDF_FILE_HEADER_SIZE);
static_assert(offsetof(WdfFileHeader, ulRiffSize) == 4);
static_assert(offsetof(WdfFileHeader, fccForm) == 8);
static_assert(offsetof(WdfFileHeader, fccFormat) == 12);
static_assert(offsetof(WdfFileHeader, ulFormatLength) == 16);
static_assert(offsetof(WdfFileHeader, waveHeader) == 20);
static_assert(offsetof(WdfFileHeader, fccData) == 36);
static_assert(offsetof(WdfFileHeader, ulDataSize) == 40);

// The block header, as values.
struct WdfBlockHeader {
    FOURCC marker;      // 0: "PACK" or "PAC2"
    USHORT first0;      // 4: initial running value of channel 0
    USHORT first1;      // 6: initial running value of channel 1
    ULONG codeCount;    // 8: code bytes at the start of the payload
    ULONG extraLength;  // 12: payload bytes after the code bytes
};
static_assert(sizeof(WdfBlockHeader) == WDF_BLOCK_HEADER_SIZE);
static_assert(offsetof(WdfBlockHeader, first0) == 4);
static_assert(offsetof(WdfBlockHeader, first1) == 6);
static_assert(offsetof(WdfBlockHeader, codeCount) == 8);
static_assert(offsetof(WdfBlockHeader, extraLength) == 12);

// PCM bytes each code byte decodes to, by block kind.
constexpr ULONG WDF_PCM_PER_CODE_8BIT = 2;
constexpr ULONG WDF_PCM_PER_CODE_PACK = 4;
constexpr ULONG WDF_PCM_PER_CODE_PAC2 = 8;

// The largest value of the message interface's signed 32-bit counts and
// positions: the reach of a child's offsets, of one read and of one write.
constexpr ULONG WDF_MAX_LONG = 0x7FFFFFFFUL;

constexpr FOURCC WDF_FOURCC_PACK = mmioFOURCC('P', 'A', 'C', 'K');
constexpr FOURCC WDF_FOURCC_PAC2 = mmioFOURCC('P', 'A', 'C', '2');

// The 16 bytes of a WAVE_HEADER as they stand at offsets 20 to 35.
void WdfPackWaveHeader(const WAVE_HEADER *pWave, uint8_t *pbOut);
void WdfUnpackWaveHeader(const uint8_t *pbIn, WAVE_HEADER *pWave);

void WdfPackFileHeader(const WdfFileHeader *pHeader, uint8_t *pbOut);
void WdfUnpackFileHeader(const uint8_t *pbIn, WdfFileHeader *pHeader);

// Builds the header a writer stores: the given format with tag 761, and
// data size ulDataSize (RIFF size ulDataSize + 36, modulo 2^32).
void WdfBuildFileHeader(const WAVE_HEADER *pWave, ULONG ulDataSize, uint8_t *pbOut);

// True when ulLength is 44 and the bytes hold "RIFF" at 0, "WDF " at 8,
// "fmt " at 12, "data" at 36 and format tag 761 at 20. Nothing else is
// examined.
bool WdfCheckFileHeader(const uint8_t *pbHeader, ULONG ulLength);

void WdfPackBlockHeader(const WdfBlockHeader *pHeader, uint8_t *pbOut);
void WdfUnpackBlockHeader(const uint8_t *pbIn, WdfBlockHeader *pHeader);

// codeCount + extraLength, as an unsigned 32-bit sum.
ULONG WdfBlockPayloadLength(const uint8_t *pbBlockHeader);

// Decoded bytes of a block of this header in a stream of ulBitsPerSample:
// 2 per code byte when the bits are not 16; 8 for a 16-bit "PAC2" block;
// 4 for any other 16-bit block. 64-bit so that no count can wrap.
uint64_t WdfBlockDecodedSize(const uint8_t *pbBlockHeader, ULONG ulBitsPerSample);

#endif
