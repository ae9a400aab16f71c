/*
 * Serves as a storage system whose files are byte vectors in a map, and logs the messages it
 * handles with their results. RecordingProc locks the shared state, lets Handle do the work and
 * then appends one RecordedCall; the test-side functions take the same lock to set up files and
 * read the log. An open file is an OpenFile hung on pExtraInfoStruct from OPEN to CLOSE. It refers
 * to its contents by name, so opens of the same name see each other's writes.
 */
#include "recording_storage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace wdftest {
namespace {

// Allocated by Open and freed by MMIOM_CLOSE, so a file left unclosed keeps its record.
struct OpenFile {
    std::string name;
    LONG lPosition = 0;
    bool fReadable = false;
    bool fWritable = false;
};

struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<RecordedCall> calls;
};

State &TheState() {
    static State state;
    return state;
}

// Runs with the state's mutex already held by RecordingProc and must not lock it again.
LONG Open(MMIOINFO *info, const char *name) {
    State &s = TheState();
    if (name == nullptr) return MMIO_ERROR;
    const ULONG flags = info->ulFlags;
    auto it = s.files.find(name);
    // A delete is finished here: it makes no OpenFile, so there is nothing to close afterwards.
    if (flags & MMIO_DELETE) {
        if (it == s.files.end()) return MMIO_ERROR;
        s.files.erase(it);
        return MMIO_SUCCESS;
    }
    if (flags & MMIO_CREATE) {
        // Creates the entry when the name is new and empties it when it exists.
        s.files[name].clear();
    } else if (it == s.files.end()) {
        info->ulErrorRet = MMIOERR_OPEN_FAILED;
        return MMIO_ERROR;
    }
    auto *file = new OpenFile;
    file->name = name;
    file->fWritable = (flags & (MMIO_WRITE | MMIO_READWRITE)) != 0;
    // Without either write flag the file is read-only, MMIO_WRITE alone makes it write-only, and
    // MMIO_READWRITE gives both.
    file->fReadable = (flags & MMIO_WRITE) == 0 || (flags & MMIO_READWRITE) != 0;
    info->pExtraInfoStruct = file;
    return MMIO_SUCCESS;
}

// Sets *position after a successful read, write or seek; otherwise the caller's -1 stands and goes
// into the log.
LONG Handle(MMIOINFO *info, USHORT msg, intptr_t p1, intptr_t p2, LONG *position) {
    State &s = TheState();
    // Comes before the check of info, because a format query concerns the IOProc and needs no open
    // file.
    if (msg == MMIOM_GETFORMATINFO) {
        auto *fmt = reinterpret_cast<MMFORMATINFO *>(p1);
        if (fmt == nullptr) return MMIO_ERROR;
        std::memset(fmt, 0, sizeof *fmt);
        fmt->ulStructLen = sizeof *fmt;
        fmt->fccIOProc = kRecordingStorage;
        fmt->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
        return MMIO_SUCCESS;
    }
    if (info == nullptr) return MMIO_ERROR;
    if (msg == MMIOM_OPEN) return Open(info, reinterpret_cast<const char *>(p1));
    auto *file = static_cast<OpenFile *>(info->pExtraInfoStruct);
    if (file == nullptr) return MMIO_ERROR;
    std::vector<uint8_t> &bytes = s.files[file->name];
    switch (msg) {
        case MMIOM_CLOSE:
            delete file;
            info->pExtraInfoStruct = nullptr;
            return MMIO_SUCCESS;
        case MMIOM_READ: {
            if (!file->fReadable || p2 < 0) return MMIO_ERROR;
            LONG available = static_cast<LONG>(bytes.size()) - file->lPosition;
            // Clamped at both ends. With 10 bytes and position 8, a read of 5 returns 2; at
            // position 12 the remainder is -2 and the read returns 0.
            LONG n = std::max<LONG>(0, std::min<LONG>(static_cast<LONG>(p2), available));
            if (n > 0) std::memcpy(reinterpret_cast<void *>(p1), bytes.data() + file->lPosition, n);
            file->lPosition += n;
            *position = file->lPosition;
            return n;
        }
        case MMIOM_WRITE: {
            if (!file->fWritable || p2 < 0) return MMIO_ERROR;
            LONG n = static_cast<LONG>(p2);
            // Grows the file but does not shrink it, and resize fills a gap with zeros: 3 bytes
            // written at position 6 of a 4-byte file make it 9 long, with bytes 4 and 5 zero.
            if (bytes.size() < static_cast<size_t>(file->lPosition + n)) bytes.resize(file->lPosition + n);
            if (n > 0) std::memcpy(bytes.data() + file->lPosition, reinterpret_cast<const void *>(p1), n);
            file->lPosition += n;
            *position = file->lPosition;
            return n;
        }
        case MMIOM_SEEK: {
            LONG base = p2 == MMIO_SEEK_SET ? 0
                        : p2 == MMIO_SEEK_CUR ? file->lPosition
                        : p2 == MMIO_SEEK_END ? static_cast<LONG>(bytes.size())
                                              : -1;
            // An unknown origin arrives here as -1 and is refused.
            if (base < 0) return MMIO_ERROR;
            LONG target = base + static_cast<LONG>(p1);
            if (target < 0) return MMIO_ERROR;
            // A target past the end is accepted; reads there return 0 and a write extends the
            // file.
            file->lPosition = target;
            *position = target;
            return target;
        }
        case kEchoMessage:
            if (p1 == 0) info->ulErrorRet = kEchoError;
            return static_cast<LONG>(p1);
        default:
            info->ulErrorRet = MMIOERR_UNSUPPORTED_MESSAGE;
            return MMIO_ERROR;
    }
}

LONG RecordingProc(void *pmmioinfo, USHORT msg, intptr_t p1, intptr_t p2) {
    State &s = TheState();
    // Held across both handling and logging, so the log has the order in which the messages took
    // effect.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    LONG position = -1;
    LONG result = Handle(info, msg, p1, p2, &position);
    if (msg != MMIOM_GETFORMATINFO) {
        // For reads and writes lParam1 is a buffer address, which differs from run to run; the
        // byte count is what a test can compare.
        intptr_t shown1 = (msg == MMIOM_READ || msg == MMIOM_WRITE) ? p2 : p1;
        s.calls.push_back({msg, shown1, p2, result, position});
    }
    return result;
}

}  // namespace

void InstallRecordingStorage() {
    static std::once_flag once;
    std::call_once(once, [] { mmioInstallIOProc(kRecordingStorage, RecordingProc, MMIO_INSTALLPROC); });
    // Outside call_once, so a repeated install still starts with no files and an empty log.
    ResetRecordingStorage();
}

void ResetRecordingStorage() {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files.clear();
    s.calls.clear();
}

void SetRecordedFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files[name] = bytes;
}

std::vector<uint8_t> GetRecordedFile(const std::string &name) {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(name);
    // A missing file and an empty one look alike here; RecordedFileExists tells them apart.
    return it == s.files.end() ? std::vector<uint8_t>{} : it->second;
}

bool RecordedFileExists(const std::string &name) {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.files.count(name) != 0;
}

std::vector<RecordedCall> RecordedCalls() {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

size_t CountRecordedCalls(USHORT usMsg) {
    State &s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<size_t>(std::count_if(s.calls.begin(), s.calls.end(),
                                             [usMsg](const RecordedCall &c) { return c.usMsg == usMsg; }));
}

}  // namespace wdftest
