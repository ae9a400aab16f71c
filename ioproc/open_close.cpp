// Open and close: choosing the storage system, opening the child file,
// creating and releasing the instance record, checking and rewriting the
// 44-byte file header.
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "handlers.h"
#include "memory_block.h"
#include "wdf_paths.h"

namespace {

constexpr ULONG kDefaultRate = 11025;
constexpr USHORT kDefaultChannels = 1;
constexpr USHORT kDefaultBits = 16;

// Decoded length that the data size suggests: 2 x D for 8-bit files,
// 16 x D / 5 otherwise, formed without wrapping. A length that does not fit
// is given as 0xFFFFFFFE, the largest there is (0xFFFFFFFF would tell
// normalisation to leave the lengths alone).
ULONG EstimateDecodedLength(ULONG ulDataSize, USHORT usBitsPerSample) {
    constexpr uint64_t kLargestLength = 0xFFFFFFFEULL;
    const uint64_t ullLength = usBitsPerSample == 8 ? 2 * static_cast<uint64_t>(ulDataSize)
                                                    : (16 * static_cast<uint64_t>(ulDataSize)) / 5;
    return static_cast<ULONG>(ullLength < kLargestLength ? ullLength : kLargestLength);
}

// True when fcc names an installed IOProc that answers as a file-format
// IOProc. A child must be a storage system: a file format as the child
// would open the file through itself again, or through another format.
bool IsFileFormatIOProc(FOURCC fcc) {
    PMMIOPROC pIOProc = mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC);
    if (pIOProc == nullptr) return false;
    MMFORMATINFO info;
    std::memset(&info, 0, sizeof info);
    info.ulStructLen = sizeof info;
    const LONG lAnswer = pIOProc(nullptr, MMIOM_GETFORMATINFO, reinterpret_cast<intptr_t>(&info), 0);
    return lAnswer == MMIO_SUCCESS && info.ulIOProcType == MMIO_IOPROC_FILEFORMAT;
}

// Fills mmAudioHeader from a valid file header. With the three primary
// values defaulted to non-zero ones, normalisation completes every other
// field (header length, content and media type, PCM format tag).
void DeriveAudioHeader(WdfInstance *pInstance) {
    WdfFileHeader file;
    WdfUnpackFileHeader(pInstance->fileHeader, &file);
    MMAUDIOHEADER &header = pInstance->mmAudioHeader;
    WAVE_HEADER &wave = header.mmXWAVHeader.WAVEHeader;
    wave = file.waveHeader;
    if (wave.ulSamplesPerSec == 0) wave.ulSamplesPerSec = kDefaultRate;
    if (wave.usChannels == 0) wave.usChannels = kDefaultChannels;
    if (wave.usBitsPerSample == 0) wave.usBitsPerSample = kDefaultBits;
    WdfNormalizeAudioHeader(&header, EstimateDecodedLength(file.ulDataSize, wave.usBitsPerSample));
}

// Bytes behind the 44-byte header of the child file; the child is put back
// at offset ulRestore.
ULONG MeasureDataBytes(HMMIO hmmioChild, LONG lRestore) {
    const LONG lEnd = mmioSeek(hmmioChild, 0, MMIO_SEEK_END);
    mmioSeek(hmmioChild, lRestore, MMIO_SEEK_SET);
    if (lEnd <= static_cast<LONG>(WDF_FILE_HEADER_SIZE)) return 0;
    return static_cast<ULONG>(lEnd) - WDF_FILE_HEADER_SIZE;
}

}  // namespace

LONG WdfOpenFile(MMIOINFO *pmmioinfo, intptr_t lParam1) {
    if (pmmioinfo == nullptr) return MMIO_ERROR;
    char *pszFileName = reinterpret_cast<char *>(lParam1);
    const ULONG ulFlags = pmmioinfo->ulFlags;

    // The storage system that carries the file.
    if (pmmioinfo->fccChildIOProc == 0) {
        FOURCC fccStorage = 0;
        if (ulFlags & MMIO_CREATE) {
            if (mmioDetermineSSIOProc(pszFileName, pmmioinfo, &fccStorage, nullptr) != 0) {
                fccStorage = FOURCC_DOS;
            }
        } else if (mmioIdentifyStorageSystem(pszFileName, pmmioinfo, &fccStorage) != 0) {
            return MMIO_ERROR;
        }
        if (fccStorage == 0) return MMIO_ERROR;
        pmmioinfo->fccChildIOProc = fccStorage;
    } else if (IsFileFormatIOProc(pmmioinfo->fccChildIOProc)) {
        return MMIO_ERROR;
    }

    // The child opens with the storage system alone.
    MMIOINFO childInfo = *pmmioinfo;
    childInfo.ulFlags = ulFlags | MMIO_NOIDENTIFY;
    childInfo.fccIOProc = pmmioinfo->fccChildIOProc;
    childInfo.pIOProc = nullptr;
    HMMIO hmmioChild = mmioOpen(pszFileName, &childInfo, childInfo.ulFlags);

    if (ulFlags & MMIO_DELETE) {
        if (hmmioChild != nullptr) return MMIO_SUCCESS;
        pmmioinfo->ulErrorRet = WDF_ERR_DELETE_FAILED;
        return MMIO_ERROR;
    }

    auto *pInstance = static_cast<WdfInstance *>(WdfAllocBlock(sizeof(WdfInstance)));
    if (pInstance == nullptr) {
        if (hmmioChild != nullptr) mmioClose(hmmioChild, 0);
        return MMIO_ERROR;
    }
    std::memset(pInstance, 0, sizeof(WdfInstance));
    pmmioinfo->pExtraInfoStruct = pInstance;
    pInstance->packedBlock.pHeader = &pInstance->mmAudioHeader;
    pInstance->decodedBlock.pHeader = &pInstance->mmCodecHeader;
    pInstance->hmmioChild = hmmioChild;
    pInstance->ulEncoderLevel = pmmioinfo->aulInfo[0];

    const bool fWrites = (ulFlags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    if ((ulFlags & (MMIO_READ | MMIO_READWRITE)) == 0) {
        // Writes land after whatever the file already holds behind its header.
        if (fWrites && hmmioChild != nullptr) pInstance->ulDataBytesAtOpen = MeasureDataBytes(hmmioChild, 0);
        return MMIO_SUCCESS;
    }

    LONG lGot = 0;
    if (hmmioChild != nullptr) {
        mmioSeek(hmmioChild, 0, MMIO_SEEK_SET);
        lGot = mmioRead(hmmioChild, reinterpret_cast<char *>(pInstance->fileHeader),
                        static_cast<LONG>(WDF_FILE_HEADER_SIZE));
    }
    const bool fValid = lGot == static_cast<LONG>(WDF_FILE_HEADER_SIZE) &&
                        WdfCheckFileHeader(pInstance->fileHeader, WDF_FILE_HEADER_SIZE);
    if (fValid) {
        pInstance->fHeaderValidAtOpen = 1;
        DeriveAudioHeader(pInstance);
    } else if (ulFlags & MMIO_READ) {
        if (hmmioChild != nullptr) mmioClose(hmmioChild, 0);
        WdfFreeBlock(pInstance);
        pmmioinfo->pExtraInfoStruct = nullptr;
        return MMIO_ERROR;
    }
    if (fWrites && hmmioChild != nullptr) {
        const LONG lAfterHeader = lGot > 0 ? lGot : 0;
        pInstance->ulDataBytesAtOpen = MeasureDataBytes(hmmioChild, lAfterHeader);
    }
    return MMIO_SUCCESS;
}

LONG WdfCloseFile(MMIOINFO *pmmioinfo) {
    WdfInstance *pInstance = WdfInstanceOf(pmmioinfo);
    if (pInstance == nullptr) return MMIO_ERROR;

    // In a mode that writes, close answers -1 when the recording may not
    // have reached the storage: the header rewrite failed or the child
    // could not be closed. ulErrorRet then holds the child's reason.
    const ULONG ulFlags = pmmioinfo->ulFlags;
    const bool fWrites = (ulFlags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    bool fFailed = false;
    ULONG ulChildError = 0;
    if (fWrites) {
        // A file whose header was read at open and that was left unchanged
        // keeps its stored header byte for byte (rewriting it from the
        // codec's header would replace it with one that no longer fits). A
        // file that open created had nothing to read: it gets its header.
        const bool fHeaderWasRead = (ulFlags & (MMIO_READ | MMIO_READWRITE)) != 0 && (ulFlags & MMIO_CREATE) == 0;
        const bool fUnchanged = fHeaderWasRead && pInstance->fHeaderChanged == 0;
        if (!fUnchanged && pInstance->hmmioChild != nullptr &&
            !WdfRewriteFileHeader(pInstance, &pInstance->mmCodecHeader)) {
            fFailed = true;
            ulChildError = mmioGetLastError(pInstance->hmmioChild);
        }
    }

    if (pInstance->blockIndex.fIndexBuilt) {
        WdfFreeBlock(pInstance->blockIndex.pulBlockOffsets);
        WdfFreeBlock(pInstance->blockIndex.pulBlockPositions);
    }
    WdfFreeBlock(pInstance->packedBlock.pData);
    WdfFreeBlock(pInstance->decodedBlock.pData);

    HMMIO hmmioChild = pInstance->hmmioChild;
    WdfFreeBlock(pInstance);
    pmmioinfo->pExtraInfoStruct = nullptr;
    if (hmmioChild != nullptr) {
        const USHORT usClose = mmioClose(hmmioChild, 0);
        if (usClose != 0 && fWrites) {
            if (!fFailed) ulChildError = usClose;
            fFailed = true;
        }
    }
    if (!fFailed) return MMIO_SUCCESS;
    if (ulChildError != 0) pmmioinfo->ulErrorRet = ulChildError;
    return MMIO_ERROR;
}
