// The batch coder: a ring of batches, gathered by the calling thread, coded
// by the workers in the order they were handed over, taken back in that
// order.
#include "batch_coder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "lib_memory.h"
#include "wdf.h"
#include "wdf_ioproc.h"

namespace wdflib {

namespace {

// PCM bytes a batch gathers (at least one block): large enough that the
// open and close of its IOProc handle cost little beside the coding, small
// enough that the last batches of a file keep every worker busy.
constexpr size_t kBatchPcmBytes = 256 * 1024;

constexpr uint64_t kFileHeaderSize = WDF_FILE_HEADER_SIZE;

struct BatchSlot {
    uint8_t *pbPcm = nullptr;    // blocksPerBatch blocks and a group
    uint8_t *pbCoded = nullptr;  // the batch's file: its header, then the blocks
    size_t cbCodedCapacity = 0;
    // Gathered.
    size_t blocks = 0;
    size_t cbLastBlock = 0;
    // Coded, when fDone.
    bool fDone = false;
    size_t cbCoded = 0;
    uint64_t ullBlocksCoded = 0;
    int status = WDF_OK;
    char szFailure[200] = {};
};

}  // namespace

struct BatchCoder {
    CoderSettings settings;
    size_t blocksPerBatch = 1;
    size_t cbSlotPcm = 0;
    size_t cbSlotCoded = 0;
    BatchSlot *pSlots = nullptr;
    size_t slotCount = 0;
    pthread_t aThreads[kMaxCodingThreads] = {};
    unsigned threadCount = 0;

    std::mutex mutex;
    std::condition_variable workReady;  // a batch was handed over, or the workers must stop
    std::condition_variable batchDone;
    // Batches by sequence number: handed over, claimed by a worker, taken
    // back. Slot n % slotCount holds batch n.
    uint64_t ullHandedOver = 0;
    uint64_t ullClaimed = 0;
    uint64_t ullTakenBack = 0;
    bool fGathering = false;  // batch ullHandedOver is the current one
    size_t cbGathered = 0;    // of the current batch
    std::atomic<bool> fStopping{false};
};

namespace {

void SetFailure(BatchSlot *pSlot, int status, const char *pszFormat, ...) __attribute__((format(printf, 3, 4)));
void SetFailure(BatchSlot *pSlot, int status, const char *pszFormat, ...) {
    if (pSlot->status != WDF_OK) return;
    pSlot->status = status;
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(pSlot->szFailure, sizeof pSlot->szFailure, pszFormat, args);
    va_end(args);
}


// Records the batch through the IOProc on a memory file of its own, as the
// serial recording records each block into the file, and keeps the blocks
// coded before the first failure. A memory file under a name of its own,
// created for writing, refuses nothing but for want of memory: whatever
// MMIO error its open, header, write or close gives, the cause is memory,
// as when the recording's own file takes a block that cannot be coded.
void CodeBatch(BatchCoder *pCoder, BatchSlot *pSlot) {
    pSlot->cbCoded = 0;
    pSlot->ullBlocksCoded = 0;
    pSlot->status = WDF_OK;
    pSlot->szFailure[0] = '\0';
    if (pSlot->blocks == 0) return;
    const CoderSettings &settings = pCoder->settings;
    // The slot's address names its file: unique while the slot lives.
    char szName[48];
    std::snprintf(szName, sizeof szName, "WDFLIB.BATCH.%p", static_cast<void *>(pSlot));

    MMIOINFO info;
    std::memset(&info, 0, sizeof info);
    info.pIOProc = MMIOENTRY;
    info.fccChildIOProc = FOURCC_MEM;
    info.aulInfo[0] = settings.ulLevel;
    HMMIO hmmio = mmioOpen(szName, &info, MMIO_WRITE | MMIO_CREATE);
    if (hmmio == nullptr) {
        SetFailure(pSlot, WDF_ERR_NO_MEMORY, "the WDF IOProc cannot create a batch's memory file (MMIO error %u)",
                   static_cast<unsigned>(info.ulErrorRet));
        mmioMemFileRemove(szName);
        return;
    }
    MMAUDIOHEADER header = settings.audio;
    LONG lPut = 0;
    const ULONG ulSet = mmioSetHeader(hmmio, &header, sizeof header, &lPut, 0, 0);
    uint64_t ullCoded = 0;
    if (ulSet != 0 || lPut != static_cast<LONG>(sizeof header)) {
        SetFailure(pSlot, WDF_ERR_NO_MEMORY, "the WDF IOProc cannot write a batch's header (MMIO error %u)",
                   static_cast<unsigned>(ulSet));
    } else {
        for (size_t i = 0; i < pSlot->blocks && !pCoder->fStopping.load(std::memory_order_relaxed); ++i) {
            const size_t n = i + 1 == pSlot->blocks ? pSlot->cbLastBlock : settings.ulBlockBytes;
            const uint64_t ullExpected = BlockSizeFor(n, settings.bits);
            const char *pch = reinterpret_cast<const char *>(pSlot->pbPcm + i * settings.ulBlockBytes);
            const LONG lWritten = mmioWrite(hmmio, pch, static_cast<LONG>(n));
            if (lWritten == 0) {
                SetFailure(pSlot, WDF_ERR_NO_MEMORY, "the WDF IOProc coded nothing of a block of %zu bytes (memory short?)", n);
                break;
            }
            if (lWritten < 0 || static_cast<uint64_t>(lWritten) != ullExpected) {
                SetFailure(pSlot, lWritten < 0 ? WDF_ERR_NO_MEMORY : WDF_ERR_MMIO,
                           "the WDF IOProc stored %ld bytes of a %llu-byte block (MMIO error %u)",
                           static_cast<long>(lWritten), static_cast<unsigned long long>(ullExpected),
                           static_cast<unsigned>(mmioGetLastError(hmmio)));
                break;
            }
            ullCoded += ullExpected;
            ++pSlot->ullBlocksCoded;
        }
    }
    const USHORT usClose = mmioClose(hmmio, 0);
    if (usClose != 0) {
        // The blocks may not all be in the memory file.
        SetFailure(pSlot, WDF_ERR_NO_MEMORY, "the WDF IOProc could not finish a batch (MMIO error %u)",
                   static_cast<unsigned>(usClose));
        pSlot->ullBlocksCoded = 0;
        ullCoded = 0;
    }
    if (ullCoded > 0) {
        const LONG lSize = mmioMemFileGet(szName, pSlot->pbCoded, static_cast<LONG>(pSlot->cbCodedCapacity));
        if (lSize < 0 || static_cast<uint64_t>(lSize) != kFileHeaderSize + ullCoded) {
            SetFailure(pSlot, lSize < 0 ? WDF_ERR_NO_MEMORY : WDF_ERR_MMIO,
                       "a batch's memory file holds %ld bytes where its blocks need %llu", static_cast<long>(lSize),
                       static_cast<unsigned long long>(kFileHeaderSize + ullCoded));
            pSlot->ullBlocksCoded = 0;
            ullCoded = 0;
        }
    }
    pSlot->cbCoded = static_cast<size_t>(ullCoded);
    mmioMemFileRemove(szName);
}

void *WorkerMain(void *pArgument) {
    auto *pCoder = static_cast<BatchCoder *>(pArgument);
    std::unique_lock<std::mutex> lock(pCoder->mutex);
    for (;;) {
        pCoder->workReady.wait(lock, [&] {
            return pCoder->fStopping.load(std::memory_order_relaxed) || pCoder->ullClaimed < pCoder->ullHandedOver;
        });
        if (pCoder->fStopping.load(std::memory_order_relaxed)) return nullptr;
        BatchSlot *pSlot = &pCoder->pSlots[pCoder->ullClaimed++ % pCoder->slotCount];
        lock.unlock();
        CodeBatch(pCoder, pSlot);
        lock.lock();
        pSlot->fDone = true;
        pCoder->batchDone.notify_all();
    }
}

BatchSlot &CurrentSlot(BatchCoder *pCoder) { return pCoder->pSlots[pCoder->ullHandedOver % pCoder->slotCount]; }

void StopWorkers(BatchCoder *pCoder) {
    {
        std::lock_guard<std::mutex> lock(pCoder->mutex);
        pCoder->fStopping.store(true, std::memory_order_relaxed);
    }
    pCoder->workReady.notify_all();
    for (unsigned i = 0; i < pCoder->threadCount; ++i) pthread_join(pCoder->aThreads[i], nullptr);
    pCoder->threadCount = 0;
}

}  // namespace

BatchCoder *NewBatchCoder(const CoderSettings &settings) {
    void *p = AllocMemory(sizeof(BatchCoder));
    if (p == nullptr) return nullptr;
    auto *pCoder = new (p) BatchCoder{};
    pCoder->settings = settings;
    const unsigned threads = std::clamp(settings.threads, 2U, kMaxCodingThreads);
    pCoder->blocksPerBatch = std::max<size_t>(1, kBatchPcmBytes / settings.ulBlockBytes);
    pCoder->cbSlotPcm = pCoder->blocksPerBatch * settings.ulBlockBytes + GroupBytes(settings.bits);
    pCoder->cbSlotCoded =
        static_cast<size_t>(kFileHeaderSize + pCoder->blocksPerBatch * BlockSizeFor(settings.ulBlockBytes, settings.bits));
    // Every worker coding, one batch gathering, one being written.
    pCoder->slotCount = threads + 2;
    void *pSlots = AllocMemory(pCoder->slotCount * sizeof(BatchSlot));
    if (pSlots == nullptr) {
        pCoder->~BatchCoder();
        FreeMemory(pCoder);
        return nullptr;
    }
    pCoder->pSlots = static_cast<BatchSlot *>(pSlots);
    for (size_t i = 0; i < pCoder->slotCount; ++i) new (&pCoder->pSlots[i]) BatchSlot{};
    for (unsigned i = 0; i < threads; ++i) {
        if (pthread_create(&pCoder->aThreads[i], nullptr, WorkerMain, pCoder) != 0) break;
        ++pCoder->threadCount;
    }
    if (pCoder->threadCount == 0) pCoder->slotCount = 1;  // coded at once on the calling thread
    return pCoder;
}

void FreeBatchCoder(BatchCoder *pCoder) {
    if (pCoder == nullptr) return;
    StopWorkers(pCoder);
    for (size_t i = 0; i < pCoder->slotCount; ++i) {
        FreeMemory(pCoder->pSlots[i].pbPcm);
        FreeMemory(pCoder->pSlots[i].pbCoded);
        pCoder->pSlots[i].~BatchSlot();
    }
    FreeMemory(pCoder->pSlots);
    pCoder->~BatchCoder();
    FreeMemory(pCoder);
}

uint8_t *GatheringPlace(BatchCoder *pCoder) {
    if (!pCoder->fGathering) return nullptr;
    return CurrentSlot(pCoder).pbPcm + pCoder->cbGathered;
}

bool HasRoomForBatch(const BatchCoder *pCoder) { return pCoder->ullHandedOver - pCoder->ullTakenBack < pCoder->slotCount; }

bool OpenBatch(BatchCoder *pCoder) {
    BatchSlot &slot = CurrentSlot(pCoder);
    if (slot.pbPcm == nullptr) slot.pbPcm = static_cast<uint8_t *>(AllocMemory(pCoder->cbSlotPcm));
    if (slot.pbCoded == nullptr) {
        slot.pbCoded = static_cast<uint8_t *>(AllocMemory(pCoder->cbSlotCoded));
        slot.cbCodedCapacity = slot.pbCoded != nullptr ? pCoder->cbSlotCoded : 0;
    }
    if (slot.pbPcm == nullptr || slot.pbCoded == nullptr) return false;
    slot.blocks = 0;
    slot.cbLastBlock = 0;
    slot.fDone = false;
    pCoder->cbGathered = 0;
    pCoder->fGathering = true;
    return true;
}

bool AddGatheredBlock(BatchCoder *pCoder, size_t cb) {
    BatchSlot &slot = CurrentSlot(pCoder);
    ++slot.blocks;
    slot.cbLastBlock = cb;
    pCoder->cbGathered += pCoder->settings.ulBlockBytes;
    return slot.blocks == pCoder->blocksPerBatch;
}

void HandOverBatch(BatchCoder *pCoder) {
    if (!pCoder->fGathering) return;
    BatchSlot &slot = CurrentSlot(pCoder);
    pCoder->fGathering = false;
    if (pCoder->threadCount == 0) {
        CodeBatch(pCoder, &slot);
        slot.fDone = true;
        ++pCoder->ullHandedOver;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pCoder->mutex);
        ++pCoder->ullHandedOver;
    }
    pCoder->workReady.notify_one();
}

bool HasBatchInFlight(const BatchCoder *pCoder) { return pCoder->ullTakenBack < pCoder->ullHandedOver; }

bool OldestCodedBatch(BatchCoder *pCoder, bool fWait, CodedBatch *pOut) {
    if (!HasBatchInFlight(pCoder)) return false;
    BatchSlot &slot = pCoder->pSlots[pCoder->ullTakenBack % pCoder->slotCount];
    {
        std::unique_lock<std::mutex> lock(pCoder->mutex);
        if (!slot.fDone) {
            if (!fWait) return false;
            pCoder->batchDone.wait(lock, [&] { return slot.fDone; });
        }
    }
    pOut->pbBlocks = slot.pbCoded + kFileHeaderSize;
    pOut->cbBlocks = slot.cbCoded;
    pOut->ullBlocks = slot.ullBlocksCoded;
    pOut->status = slot.status;
    pOut->pszFailure = slot.szFailure;
    return true;
}

void ReleaseOldestBatch(BatchCoder *pCoder) {
    BatchSlot &slot = pCoder->pSlots[pCoder->ullTakenBack % pCoder->slotCount];
    slot.blocks = 0;
    slot.fDone = false;
    ++pCoder->ullTakenBack;
}

}  // namespace wdflib
