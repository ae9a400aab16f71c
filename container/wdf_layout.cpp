/*
 * Converts the file and block headers between structs and their little-endian bytes, one field at
 * a time, so the host's byte order never reaches the file. The offsetof values serve as file
 * offsets because the static_asserts in the header pin each struct to the stored layout. The file
 * header functions hand the 16 format bytes to the wave header pair, and building a header fills a
 * struct and then packs it. The block size helpers read raw header bytes directly, without
 * unpacking first. Apart from the header check, nothing here takes a buffer length, so callers
 * must supply all 44 or 16 bytes.
 */
#include "wdf_layout.h"

#include "byte_order.h"

// Offsets here count from the start of the format fields, not of the file; the caller adds the 20.
void WdfPackWaveHeader(const WAVE_HEADER *pWave, uint8_t *pbOut) {
    WdfPutLe16(pbOut + 0, pWave->usFormatTag);
    WdfPutLe16(pbOut + 2, pWave->usChannels);
    WdfPutLe32(pbOut + 4, pWave->ulSamplesPerSec);
    WdfPutLe32(pbOut + 8, pWave->ulAvgBytesPerSec);
    WdfPutLe16(pbOut + 12, pWave->usBlockAlign);
    WdfPutLe16(pbOut + 14, pWave->usBitsPerSample);
}

// The format tag comes out as stored, so a header that passed WdfCheckFileHeader yields 761 here,
// not the PCM tag.
void WdfUnpackWaveHeader(const uint8_t *pbIn, WAVE_HEADER *pWave) {
    pWave->usFormatTag = WdfGetLe16(pbIn + 0);
    pWave->usChannels = WdfGetLe16(pbIn + 2);
    pWave->ulSamplesPerSec = WdfGetLe32(pbIn + 4);
    pWave->ulAvgBytesPerSec = WdfGetLe32(pbIn + 8);
    pWave->usBlockAlign = WdfGetLe16(pbIn + 12);
    pWave->usBitsPerSample = WdfGetLe16(pbIn + 14);
}

// The fields cover all 44 bytes without a gap, so pbOut needs no clearing beforehand.
void WdfPackFileHeader(const WdfFileHeader *pHeader, uint8_t *pbOut) {
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, fccRiff), pHeader->fccRiff);
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, ulRiffSize), pHeader->ulRiffSize);
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, fccForm), pHeader->fccForm);
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, fccFormat), pHeader->fccFormat);
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, ulFormatLength), pHeader->ulFormatLength);
    WdfPackWaveHeader(&pHeader->waveHeader, pbOut + offsetof(WdfFileHeader, waveHeader));
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, fccData), pHeader->fccData);
    WdfPutLe32(pbOut + offsetof(WdfFileHeader, ulDataSize), pHeader->ulDataSize);
}

void WdfUnpackFileHeader(const uint8_t *pbIn, WdfFileHeader *pHeader) {
    pHeader->fccRiff = WdfGetLe32(pbIn + offsetof(WdfFileHeader, fccRiff));
    pHeader->ulRiffSize = WdfGetLe32(pbIn + offsetof(WdfFileHeader, ulRiffSize));
    pHeader->fccForm = WdfGetLe32(pbIn + offsetof(WdfFileHeader, fccForm));
    pHeader->fccFormat = WdfGetLe32(pbIn + offsetof(WdfFileHeader, fccFormat));
    pHeader->ulFormatLength = WdfGetLe32(pbIn + offsetof(WdfFileHeader, ulFormatLength));
    WdfUnpackWaveHeader(pbIn + offsetof(WdfFileHeader, waveHeader), &pHeader->waveHeader);
    pHeader->fccData = WdfGetLe32(pbIn + offsetof(WdfFileHeader, fccData));
    pHeader->ulDataSize = WdfGetLe32(pbIn + offsetof(WdfFileHeader, ulDataSize));
}

void WdfBuildFileHeader(const WAVE_HEADER *pWave, ULONG ulDataSize, uint8_t *pbOut) {
    WdfFileHeader header{};
    header.fccRiff = mmioFOURCC('R', 'I', 'F', 'F');
    // The RIFF size leaves out its own 8 bytes of id and size: 44 - 8 = 36, so 1000 data bytes
    // give 1036.
    header.ulRiffSize = ulDataSize + 36;
    header.fccForm = mmioFOURCC('W', 'D', 'F', ' ');
    header.fccFormat = mmioFOURCC('f', 'm', 't', ' ');
    header.ulFormatLength = 16;
    header.waveHeader = *pWave;
    // Must follow the struct copy, which would otherwise put the caller's tag back; *pWave itself
    // stays unchanged.
    header.waveHeader.usFormatTag = WDF_FORMAT_TAG;
    header.fccData = mmioFOURCC('d', 'a', 't', 'a');
    header.ulDataSize = ulDataSize;
    WdfPackFileHeader(&header, pbOut);
}

bool WdfCheckFileHeader(const uint8_t *pbHeader, ULONG ulLength) {
    // Comes first so that no byte is read from a null or short buffer.
    if (pbHeader == nullptr || ulLength != WDF_FILE_HEADER_SIZE) return false;
    return WdfFourccAt(pbHeader + offsetof(WdfFileHeader, fccRiff), "RIFF") &&
           WdfFourccAt(pbHeader + offsetof(WdfFileHeader, fccForm), "WDF ") &&
           WdfFourccAt(pbHeader + offsetof(WdfFileHeader, fccFormat), "fmt ") &&
           WdfFourccAt(pbHeader + offsetof(WdfFileHeader, fccData), "data") &&
           WdfGetLe16(pbHeader + offsetof(WdfFileHeader, waveHeader)) == WDF_FORMAT_TAG;
}

void WdfPackBlockHeader(const WdfBlockHeader *pHeader, uint8_t *pbOut) {
    WdfPutLe32(pbOut + offsetof(WdfBlockHeader, marker), pHeader->marker);
    WdfPutLe16(pbOut + offsetof(WdfBlockHeader, first0), pHeader->first0);
    WdfPutLe16(pbOut + offsetof(WdfBlockHeader, first1), pHeader->first1);
    WdfPutLe32(pbOut + offsetof(WdfBlockHeader, codeCount), pHeader->codeCount);
    WdfPutLe32(pbOut + offsetof(WdfBlockHeader, extraLength), pHeader->extraLength);
}

// The marker is copied without being checked, so callers must test it themselves.
void WdfUnpackBlockHeader(const uint8_t *pbIn, WdfBlockHeader *pHeader) {
    pHeader->marker = WdfGetLe32(pbIn + offsetof(WdfBlockHeader, marker));
    pHeader->first0 = WdfGetLe16(pbIn + offsetof(WdfBlockHeader, first0));
    pHeader->first1 = WdfGetLe16(pbIn + offsetof(WdfBlockHeader, first1));
    pHeader->codeCount = WdfGetLe32(pbIn + offsetof(WdfBlockHeader, codeCount));
    pHeader->extraLength = WdfGetLe32(pbIn + offsetof(WdfBlockHeader, extraLength));
}

// Excludes the block header: 1000 code bytes and 24 extra give 1024, while the block takes 1040
// bytes in the file.
ULONG WdfBlockPayloadLength(const uint8_t *pbBlockHeader) {
    return WdfGetLe32(pbBlockHeader + offsetof(WdfBlockHeader, codeCount)) +
           WdfGetLe32(pbBlockHeader + offsetof(WdfBlockHeader, extraLength));
}

uint64_t WdfBlockDecodedSize(const uint8_t *pbBlockHeader, ULONG ulBitsPerSample) {
    // Widened before multiplying: 0x20000000 codes at 8 bytes each make 2^32, which 32 bits would
    // turn into 0.
    const uint64_t codeCount = WdfGetLe32(pbBlockHeader + offsetof(WdfBlockHeader, codeCount));
    // Tested before the marker, so a "PAC2" block in an 8-bit stream still counts 2 per code: 1000
    // codes give 2000 bytes, against 8000 in a 16-bit stream.
    if (ulBitsPerSample != 16) return WDF_PCM_PER_CODE_8BIT * codeCount;
    if (WdfFourccAt(pbBlockHeader, "PAC2")) return WDF_PCM_PER_CODE_PAC2 * codeCount;
    return WDF_PCM_PER_CODE_PACK * codeCount;
}
