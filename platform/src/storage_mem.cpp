// The "MEM " storage system and the memory files it carries.
//
// A named memory file lives in a process-wide registry until it is removed;
// an anonymous one (opened with a null or empty name) belongs to its handle.
// Contents are shared by every handle open on the file, each with its own
// position, and guarded by the file's own mutex. The registry mutex is
// never held while a file's mutex is taken.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mmio_internal.h"
#include "storage_common.h"

namespace {

// Routes MMIO messages to the open, read, write, seek and close routines of memory files, and
// offers direct set, get and remove calls on the same registry. MemStorageProc passes a message to
// DispatchMem, which answers format queries and opens without a file and needs a MemFile in
// pExtraInfoStruct for the rest. Open creates that MemFile, reads, writes and seeks move its
// position, and close deletes it. MemStorageProc and the extern "C" calls turn exceptions into
// error codes, so the helpers beneath them may throw.
constexpr ULONG kMemFileMagic = 0x4D454D46U;  // "FMEM"

struct MemContents {
    std::mutex mutex;
    std::vector<char> bytes;
};

// The transparent comparator std::less<> lets lookups use a string_view, so finding or removing a
// name builds no std::string.
struct MemRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MemContents>, std::less<>> files;
};

// Never destroyed: files may still be closed by static destructors at exit.
MemRegistry &TheMemRegistry() {
    static MemRegistry &registry = *new MemRegistry;
    return registry;
}

// The returned shared_ptr keeps the contents alive after the registry lock is dropped, even if the
// name is removed meanwhile. The name must not be null; callers check it with HasName first.
std::shared_ptr<MemContents> FindContents(const char *name) {
    MemRegistry &registry = TheMemRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.files.find(std::string_view(name));
    return it == registry.files.end() ? nullptr : it->second;
}

std::shared_ptr<MemContents> FindOrAddContents(const char *name) {
    MemRegistry &registry = TheMemRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto &slot = registry.files[std::string(name)];
    if (slot == nullptr) slot = std::make_shared<MemContents>();
    return slot;
}

bool RemoveContents(const char *name) {
    MemRegistry &registry = TheMemRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.files.find(std::string_view(name));
    if (it == registry.files.end()) return false;
    registry.files.erase(it);
    return true;
}

// The copy is made before the lock is taken, so a failed allocation leaves the old bytes in place.
// The lock is released before the swapped-out bytes are freed, since locals are destroyed in
// reverse order.
void ReplaceContents(MemContents &contents, const char *data, size_t cb) {
    std::vector<char> bytes;
    if (cb > 0) bytes.assign(data, data + cb);
    std::lock_guard<std::mutex> lock(contents.mutex);
    contents.bytes.swap(bytes);
}

bool HasName(const char *name) { return name != nullptr && name[0] != '\0'; }

// State of one handle. The contents' mutex does not cover llPosition, which WriteMemFile and
// SeekMemFile use outside the lock, so calls on one handle must not overlap.
struct MemFile {
    ULONG ulMagic = kMemFileMagic;
    std::shared_ptr<MemContents> contents;
    mmio::AccessMode mode{};
    int64_t llPosition = 0;
};

MemFile *MemFileOf(MMIOINFO *info) {
    if (info == nullptr) return nullptr;
    auto *file = static_cast<MemFile *>(info->pExtraInfoStruct);
    return file != nullptr && file->ulMagic == kMemFileMagic ? file : nullptr;
}

// For a named file the order of the tests sets the precedence: delete, then a supplied buffer,
// then MMIO_CREATE. With none of them the file must already exist.
LONG OpenMemFile(MMIOINFO *info, const char *name) {
    if (info == nullptr) return MMIO_ERROR;
    const ULONG ulFlags = info->ulFlags;
    const char *pchBuffer = info->pchBuffer;
    if (pchBuffer != nullptr && info->cchBuffer < 0) return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    const size_t cbBuffer = pchBuffer != nullptr ? static_cast<size_t>(info->cchBuffer) : 0;

    auto file = std::make_unique<MemFile>();
    if (!HasName(name)) {
        if (ulFlags & MMIO_DELETE) return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
        file->contents = std::make_shared<MemContents>();
        if (pchBuffer != nullptr) ReplaceContents(*file->contents, pchBuffer, cbBuffer);
    } else if (ulFlags & MMIO_DELETE) {
        // A delete opens nothing: pExtraInfoStruct stays as it was, and the unique_ptr frees the
        // unused MemFile.
        return RemoveContents(name) ? MMIO_SUCCESS : mmio::Refuse(info, MMIOERR_FILE_NOT_FOUND);
    } else if (pchBuffer != nullptr) {
        file->contents = FindOrAddContents(name);
        ReplaceContents(*file->contents, pchBuffer, cbBuffer);
    } else if (ulFlags & MMIO_CREATE) {
        file->contents = FindOrAddContents(name);
        // An existing file is emptied in place rather than replaced, so handles already open on it
        // see it empty too.
        ReplaceContents(*file->contents, nullptr, 0);
    } else {
        file->contents = FindContents(name);
        if (file->contents == nullptr) return mmio::Refuse(info, MMIOERR_OPEN_FAILED);
    }
    file->mode = mmio::AccessModeOf(ulFlags);
    // Ownership passes to the MMIOINFO here, after the last step that can fail; CloseMemFile
    // deletes the object.
    info->pExtraInfoStruct = file.release();
    return MMIO_SUCCESS;
}

LONG ReadMemFile(MMIOINFO *info, MemFile *file, char *pDest, intptr_t lCount) {
    if (!file->mode.fRead) return mmio::Refuse(info, MMIOERR_READ_FAILED);
    // The count comes back as a LONG, so anything above INT32_MAX is refused before the cast could
    // cut it.
    if (lCount < 0 || lCount > INT32_MAX || (pDest == nullptr && lCount > 0)) {
        return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> lock(file->contents->mutex);
    const auto &bytes = file->contents->bytes;
    const auto llSize = static_cast<int64_t>(bytes.size());
    // The position can lie past the end, for instance after another handle replaced the contents
    // with fewer bytes. This counts as end of file; without the test the subtraction below would
    // go negative. With 10 bytes and position 8, a read of 5 takes 2, and the next returns 0.
    if (file->llPosition >= llSize) return 0;
    const auto cbTake = static_cast<size_t>(std::min<int64_t>(lCount, llSize - file->llPosition));
    if (cbTake > 0) std::memcpy(pDest, bytes.data() + file->llPosition, cbTake);
    file->llPosition += static_cast<int64_t>(cbTake);
    return static_cast<LONG>(cbTake);
}

LONG WriteMemFile(MMIOINFO *info, MemFile *file, const char *pSource, intptr_t lCount) {
    if (!file->mode.fWrite) return mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    if (lCount < 0 || lCount > INT32_MAX || (pSource == nullptr && lCount > 0)) {
        return mmio::Refuse(info, MMIOERR_INVALID_PARAMETER);
    }
    // Returning here keeps an empty write behind the end from growing the file.
    if (lCount == 0) return 0;
    // With 10 bytes and position 12, a write of 3 gives an end of 15: the file grows to 15 bytes,
    // 10 and 11 are zero, and the data starts at 12.
    const int64_t llEnd = file->llPosition + lCount;
    if (llEnd > mmio::kMaxPosition) return mmio::Refuse(info, MMIOERR_WRITE_FAILED);
    std::lock_guard<std::mutex> lock(file->contents->mutex);
    auto &bytes = file->contents->bytes;
    // A write behind the end fills the gap with zeros, as a host file does.
    if (static_cast<size_t>(llEnd) > bytes.size()) bytes.resize(static_cast<size_t>(llEnd));
    std::memcpy(bytes.data() + file->llPosition, pSource, static_cast<size_t>(lCount));
    file->llPosition = llEnd;
    return static_cast<LONG>(lCount);
}

LONG SeekMemFile(MMIOINFO *info, MemFile *file, intptr_t lOffset, intptr_t lOrigin) {
    int64_t llSize = 0;
    {
        std::lock_guard<std::mutex> lock(file->contents->mutex);
        llSize = static_cast<int64_t>(file->contents->bytes.size());
    }
    int64_t llTarget = 0;
    // The ranges are tested before the casts, because intptr_t can be wider than LONG: an offset
    // of 0x100000001 would otherwise be taken as 1.
    if (lOffset < INT32_MIN || lOffset > INT32_MAX || lOrigin < INT32_MIN || lOrigin > INT32_MAX ||
        !mmio::SeekTarget(file->llPosition, llSize, static_cast<LONG>(lOffset), static_cast<LONG>(lOrigin),
                          &llTarget)) {
        return mmio::Refuse(info, MMIOERR_SEEK_FAILED);
    }
    file->llPosition = llTarget;
    return static_cast<LONG>(llTarget);
}

// Deleting the MemFile drops its share of the contents. An anonymous file ends here, a registered
// one stays, and one removed while open lasts until its last handle closes.
LONG CloseMemFile(MMIOINFO *info, MemFile *file) {
    file->ulMagic = 0;
    delete file;
    info->pExtraInfoStruct = nullptr;
    return MMIO_SUCCESS;
}

LONG DispatchMem(MMIOINFO *info, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: return mmio::AnswerStorageFormatInfo(lParam1, FOURCC_MEM);
        case MMIOM_OPEN: return OpenMemFile(info, reinterpret_cast<const char *>(lParam1));
        case MMIOM_READ:
        case MMIOM_WRITE:
        case MMIOM_SEEK:
        case MMIOM_CLOSE: break;
        // Unknown messages are refused before the handle is looked at, so they report an
        // unsupported message even when no file is open.
        default: return mmio::Refuse(info, MMIOERR_UNSUPPORTED_MESSAGE);
    }
    MemFile *file = MemFileOf(info);
    if (file == nullptr) return mmio::Refuse(info, MMIOERR_INVALID_HANDLE);
    switch (usMsg) {
        case MMIOM_READ: return ReadMemFile(info, file, reinterpret_cast<char *>(lParam1), lParam2);
        case MMIOM_WRITE: return WriteMemFile(info, file, reinterpret_cast<const char *>(lParam1), lParam2);
        case MMIOM_SEEK: return SeekMemFile(info, file, lParam1, lParam2);
        default: return CloseMemFile(info, file);
    }
}

}  // namespace

namespace mmio {

LONG MemStorageProc(void *pmmioinfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    auto *info = static_cast<MMIOINFO *>(pmmioinfo);
    try {
        return DispatchMem(info, usMsg, lParam1, lParam2);
    } catch (...) {
        return Refuse(info, MMIOERR_OUT_OF_MEMORY);
    }
}

bool MemFileExists(const char *name) { return HasName(name) && FindContents(name) != nullptr; }

}  // namespace mmio

extern "C" {

// Creates the file or replaces its bytes with a copy of data. Handles open on it see the new bytes
// but keep their positions.
ULONG mmioMemFileSet(const char *name, const void *data, LONG len) {
    if (!HasName(name) || len < 0 || (data == nullptr && len > 0)) return MMIOERR_INVALID_PARAMETER;
    try {
        ReplaceContents(*FindOrAddContents(name), static_cast<const char *>(data), static_cast<size_t>(len));
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Returns the full size even when buf holds less: for a 10-byte file and len 4 it copies 4 bytes
// and returns 10. A null buf asks for the size alone.
LONG mmioMemFileGet(const char *name, void *buf, LONG len) {
    if (!HasName(name)) return MMIO_ERROR;
    try {
        auto contents = FindContents(name);
        if (contents == nullptr) return MMIO_ERROR;
        std::lock_guard<std::mutex> lock(contents->mutex);
        const size_t cbSize = contents->bytes.size();
        if (buf != nullptr && len > 0) {
            std::memcpy(buf, contents->bytes.data(), std::min(cbSize, static_cast<size_t>(len)));
        }
        return static_cast<LONG>(cbSize);
    } catch (...) {
        return MMIO_ERROR;
    }
}

// Frees the name at once, while open handles keep working on the old contents. A later file of
// that name starts with contents of its own.
ULONG mmioMemFileRemove(const char *name) {
    if (!HasName(name)) return MMIOERR_INVALID_PARAMETER;
    try {
        return RemoveContents(name) ? 0 : MMIOERR_FILE_NOT_FOUND;
    } catch (...) {
        return MMIOERR_OUT_OF_MEMORY;
    }
}

}  // extern "C"
