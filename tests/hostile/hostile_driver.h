// hostile_driver.h - an open WDF file driven through MMIOENTRY as the MMIO
// layer drives it, with a record of our own, so that the tests can also
// look at the instance record and at the child.
#ifndef WDF_TESTS_HOSTILE_DRIVER_H
#define WDF_TESTS_HOSTILE_DRIVER_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include "handlers.h"
#include "instance.h"
#include "mmio.h"
#include "wdf_builders.h"

namespace wdfhostile {

using wdftest::Bytes;

class Session {
public:
    Session() = default;
    Session(const std::string &name, ULONG ulFlags, FOURCC fccStorage) { Open(name, ulFlags, fccStorage); }
    ~Session() {
        if (info_.pExtraInfoStruct != nullptr) Close();
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    LONG Open(const std::string &name, ULONG ulFlags, FOURCC fccStorage) {
        name_ = name;
        info_ = MMIOINFO{};
        info_.ulFlags = ulFlags;
        info_.fccIOProc = WDF_FOURCC_IOPROC;
        info_.fccChildIOProc = fccStorage;
        return MMIOENTRY(&info_, MMIOM_OPEN, reinterpret_cast<intptr_t>(name_.c_str()), 0);
    }
    LONG Close() { return MMIOENTRY(&info_, MMIOM_CLOSE, 0, 0); }
    // Reads up to n bytes into *pOut (resized to what arrived).
    LONG Read(size_t n, Bytes *pOut) {
        pOut->assign(n, 0xEE);
        const LONG lGot = MMIOENTRY(&info_, MMIOM_READ, reinterpret_cast<intptr_t>(pOut->data()),
                                    static_cast<intptr_t>(n));
        pOut->resize(lGot > 0 ? static_cast<size_t>(lGot) : 0);
        return lGot;
    }
    LONG Seek(LONG lOffset, LONG lOrigin) { return MMIOENTRY(&info_, MMIOM_SEEK, lOffset, lOrigin); }
    LONG Write(const Bytes &pcm) {
        return MMIOENTRY(&info_, MMIOM_WRITE, reinterpret_cast<intptr_t>(pcm.data()),
                         static_cast<intptr_t>(pcm.size()));
    }
    LONG SetHeader(const MMAUDIOHEADER &header) {
        MMAUDIOHEADER copy = header;
        return MMIOENTRY(&info_, MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&copy), 0);
    }
    LONG GetHeader(MMAUDIOHEADER *pHeader) {
        return MMIOENTRY(&info_, MMIOM_GETHEADER, reinterpret_cast<intptr_t>(pHeader), sizeof *pHeader);
    }
    bool IsOpen() const { return info_.pExtraInfoStruct != nullptr; }
    WdfInstance *Instance() { return WdfInstanceOf(&info_); }
    MMIOINFO *Info() { return &info_; }
    // Where the child stands, asked without moving it; -1 without one.
    LONG ChildPosition() {
        WdfInstance *p = Instance();
        if (p == nullptr || p->hmmioChild == nullptr) return MMIO_ERROR;
        return mmioSeek(p->hmmioChild, 0, MMIO_SEEK_CUR);
    }

private:
    std::string name_;
    MMIOINFO info_{};
};

// True when WDF_FULL_SWEEP=1: every sweep runs over every case instead of
// the bounded set the test command uses.
inline bool FullSweep() {
    const char *psz = std::getenv("WDF_FULL_SWEEP");
    return psz != nullptr && psz[0] == '1';
}

inline Bytes Slice(const Bytes &bytes, uint64_t from, uint64_t count) {
    if (from >= bytes.size()) return {};
    const uint64_t end = from + count < bytes.size() ? from + count : bytes.size();
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace wdfhostile

#endif
