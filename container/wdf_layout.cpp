#include "wdf_layout.h"

#include "byte_order.h"

void WdfPackWaveHeader(const WAVE_HEADER *pWave, uint8_t *pbOut) {
    WdfPutLe16(pbOut + 0, pWave->usFormatTag);
    WdfPutLe16(pbOut + 2, pWave->usChannels);
    WdfPutLe32(pbOut + 4, pWave->ulSamplesPerSec);
    WdfPutLe32(pbOut + 8, pWave->ulAvgBytesPerSec);
    WdfPutLe16(pbOut + 12, pWave->usBlockAlign);
    WdfPutLe16(pbOut + 14, pWave->usBitsPerSample);
}

void WdfUnpackWaveHeader(const uint8_t *pbIn, WAVE_HEADER *pWave) {
    pWave->usFormatTag = WdfGetLe16(pbIn + 0);
    pWave->usChannels = WdfGetLe16(pbIn + 2);
    pWave->ulSamplesPerSec = WdfGetLe32(pbIn + 4);
    pWave->ulAvgBytesPerSec = WdfGetLe32(pbIn + 8);
    pWave->usBlockAlign = WdfGetLe16(pbIn + 12);
    pWave->usBitsPerSample = WdfGetLe16(pbIn + 14);
}

void WdfPackFileHeader(const WdfFileHeader *pHeader, uint8_t *pbOut) {
    WdfPutLe32(pbOut + 0, pHeader->fccRiff);
    WdfPutLe32(pbOut + 4, pHeader->ulRiffSize);
    WdfPutLe32(pbOut + 8, pHeader->fccForm);
    WdfPutLe32(pbOut + 12, pHeader->fccFormat);
    WdfPutLe32(pbOut + 16, pHeader->ulFormatLength);
    WdfPackWaveHeader(&pHeader->waveHeader, pbOut + 20);
    WdfPutLe32(pbOut + 36, pHeader->fccData);
    WdfPutLe32(pbOut + 40, pHeader->ulDataSize);
}

void WdfUnpackFileHeader(const uint8_t *pbIn, WdfFileHeader *pHeader) {
    pHeader->fccRiff = WdfGetLe32(pbIn + 0);
    pHeader->ulRiffSize = WdfGetLe32(pbIn + 4);
    pHeader->fccForm = WdfGetLe32(pbIn + 8);
    pHeader->fccFormat = WdfGetLe32(pbIn + 12);
    pHeader->ulFormatLength = WdfGetLe32(pbIn + 16);
    WdfUnpackWaveHeader(pbIn + 20, &pHeader->waveHeader);
    pHeader->fccData = WdfGetLe32(pbIn + 36);
    pHeader->ulDataSize = WdfGetLe32(pbIn + 40);
}

void WdfBuildFileHeader(const WAVE_HEADER *pWave, ULONG ulDataSize, uint8_t *pbOut) {
    WdfFileHeader header{};
    header.fccRiff = mmioFOURCC('R', 'I', 'F', 'F');
    header.ulRiffSize = ulDataSize + 36;
    header.fccForm = mmioFOURCC('W', 'D', 'F', ' ');
    header.fccFormat = mmioFOURCC('f', 'm', 't', ' ');
    header.ulFormatLength = 16;
    header.waveHeader = *pWave;
    header.waveHeader.usFormatTag = WDF_FORMAT_TAG;
    header.fccData = mmioFOURCC('d', 'a', 't', 'a');
    header.ulDataSize = ulDataSize;
    WdfPackFileHeader(&header, pbOut);
}

bool WdfCheckFileHeader(const uint8_t *pbHeader, ULONG ulLength) {
    if (pbHeader == nullptr || ulLength != WDF_FILE_HEADER_SIZE) return false;
    return WdfFourccAt(pbHeader + 0, "RIFF") && WdfFourccAt(pbHeader + 8, "WDF ") &&
           WdfFourccAt(pbHeader + 12, "fmt ") && WdfFourccAt(pbHeader + 36, "data") &&
           WdfGetLe16(pbHeader + 20) == WDF_FORMAT_TAG;
}

void WdfPackBlockHeader(const WdfBlockHeader *pHeader, uint8_t *pbOut) {
    WdfPutLe32(pbOut + 0, pHeader->marker);
    WdfPutLe16(pbOut + 4, pHeader->first0);
    WdfPutLe16(pbOut + 6, pHeader->first1);
    WdfPutLe32(pbOut + 8, pHeader->codeCount);
    WdfPutLe32(pbOut + 12, pHeader->extraLength);
}

void WdfUnpackBlockHeader(const uint8_t *pbIn, WdfBlockHeader *pHeader) {
    pHeader->marker = WdfGetLe32(pbIn + 0);
    pHeader->first0 = WdfGetLe16(pbIn + 4);
    pHeader->first1 = WdfGetLe16(pbIn + 6);
    pHeader->codeCount = WdfGetLe32(pbIn + 8);
    pHeader->extraLength = WdfGetLe32(pbIn + 12);
}

ULONG WdfBlockPayloadLength(const uint8_t *pbBlockHeader) {
    return WdfGetLe32(pbBlockHeader + 8) + WdfGetLe32(pbBlockHeader + 12);
}

uint64_t WdfBlockDecodedSize(const uint8_t *pbBlockHeader, ULONG ulBitsPerSample) {
    const uint64_t codeCount = WdfGetLe32(pbBlockHeader + offsetof(WdfBlockHeader, codeCount));
    if (ulBitsPerSample != 16) return WDF_PCM_PER_CODE_8BIT * codeCount;
    if (WdfFourccAt(pbBlockHeader, "PAC2")) return WDF_PCM_PER_CODE_PAC2 * codeCount;
    return WDF_PCM_PER_CODE_PACK * codeCount;
}
