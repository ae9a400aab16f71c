// container_fixture.h - opening WDF files for the container tests, either
// through the IOProc's handlers directly (so that a test can look into the
// instance record) or as an application does, through the MMIO calls.
#ifndef WDF_TESTS_CONTAINER_FIXTURE_H
#define WDF_TESTS_CONTAINER_FIXTURE_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "handlers.h"
#include "instance.h"
#include "mmio.h"
#include "oskernel_test.h"
#include "wdf_builders.h"
#include "wdf_paths.h"

namespace wdftest {

// A file opened by calling WdfOpenFile on a record of our own; the
// destructor closes it unless the test did.
class DirectFile {
public:
    DirectFile(const std::string &name, ULONG ulFlags, FOURCC fccStorage = FOURCC_MEM, ULONG ulEncoderLevel = 0)
        : name_(name) {
        info_.ulFlags = ulFlags;
        info_.fccChildIOProc = fccStorage;
        info_.aulInfo[0] = ulEncoderLevel;
        lOpen_ = WdfOpenFile(&info_, reinterpret_cast<intptr_t>(name_.c_str()));
    }
    ~DirectFile() {
        if (WdfInstanceOf(&info_) != nullptr) WdfCloseFile(&info_);
    }
    DirectFile(const DirectFile &) = delete;
    DirectFile &operator=(const DirectFile &) = delete;

    bool IsOpen() const { return lOpen_ == MMIO_SUCCESS && info_.pExtraInfoStruct != nullptr; }
    MMIOINFO *Info() { return &info_; }
    WdfInstance *Instance() { return WdfInstanceOf(&info_); }
    HMMIO Child() { return Instance()->hmmioChild; }

    // Reads up to n bytes; the result, with the bytes in *pOut.
    LONG Read(ULONG n, Bytes *pOut) {
        pOut->assign(n, 0xEE);
        const LONG lGot = WdfReadFile(&info_, reinterpret_cast<intptr_t>(pOut->data()), static_cast<intptr_t>(n));
        pOut->resize(lGot > 0 ? static_cast<size_t>(lGot) : 0);
        return lGot;
    }
    // Reads in pieces of n until a read returns 0 or fails.
    Bytes ReadAll(ULONG n) {
        Bytes all, piece;
        while (Read(n, &piece) > 0) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    }
    LONG Seek(LONG lOffset, LONG lOrigin) { return WdfSeekFile(&info_, lOffset, lOrigin); }
    LONG Write(const Bytes &pcm) {
        return WdfWriteFile(&info_, reinterpret_cast<intptr_t>(pcm.data()), static_cast<intptr_t>(pcm.size()));
    }
    LONG SetHeader(MMAUDIOHEADER header) { return WdfSetHeader(&info_, reinterpret_cast<intptr_t>(&header)); }
    // Where the child stands (asked without moving it).
    LONG ChildPosition() { return mmioSeek(Child(), 0, MMIO_SEEK_CUR); }
    LONG Close() { return WdfCloseFile(&info_); }

private:
    std::string name_;
    MMIOINFO info_{};
    LONG lOpen_ = MMIO_ERROR;
};

// A memory file under a name of its own, removed at the end of the scope.
class ScopedMemFile {
public:
    explicit ScopedMemFile(const std::string &tag) {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string("container-") + test->test_suite_name() + "-" + test->name() + "-" + tag;
        for (char &ch : name_) {
            if (ch == '/') ch = '_';
        }
    }
    ScopedMemFile(const std::string &tag, const Bytes &contents) : ScopedMemFile(tag) { Set(contents); }
    ~ScopedMemFile() { mmioMemFileRemove(name_.c_str()); }
    ScopedMemFile(const ScopedMemFile &) = delete;
    ScopedMemFile &operator=(const ScopedMemFile &) = delete;

    const std::string &Name() const { return name_; }
    void Set(const Bytes &contents) const { SetMemFile(name_, contents); }
    Bytes Get() const { return GetMemFile(name_); }

private:
    std::string name_;
};

// Blocks made by the standard encoder from generated PCM, one per write
// size, with what the decoder makes of each.
struct EncodedStream {
    uint16_t channels = 2;
    uint16_t bits = 16;
    std::vector<Bytes> pcm;      // what was handed to each write
    std::vector<Bytes> blocks;   // the block each write becomes
    std::vector<Bytes> decoded;  // what each block decodes to
    Bytes File() const { return MakeWdfFile(channels, 44100, bits, blocks); }
    Bytes AllDecoded() const {
        Bytes all;
        for (const Bytes &d : decoded) all.insert(all.end(), d.begin(), d.end());
        return all;
    }
    // Decoded start of each block, then the total.
    std::vector<ULONG> Starts() const {
        std::vector<ULONG> starts{0};
        for (const Bytes &d : decoded) starts.push_back(starts.back() + static_cast<ULONG>(d.size()));
        return starts;
    }
};

inline EncodedStream MakeEncodedStream(uint16_t channels, uint16_t bits, const std::vector<size_t> &writeSizes,
                                       uint32_t seed) {
    EncodedStream stream;
    stream.channels = channels;
    stream.bits = bits;
    for (size_t i = 0; i < writeSizes.size(); ++i) {
        stream.pcm.push_back(MakePcm(bits, channels, writeSizes[i], seed + static_cast<uint32_t>(i)));
        stream.blocks.push_back(EncodeBlock(stream.pcm.back(), channels, bits));
        auto decoded = DecodeBlock(stream.blocks.back(), channels, bits);
        stream.decoded.push_back(decoded.value_or(Bytes{}));
    }
    return stream;
}

inline Bytes Slice(const Bytes &bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Installs the WDF IOProc under "WDF " for the application-level tests.
inline void InstallWdfIOProc() {
    if (mmioInstallIOProc(WDF_FOURCC_IOPROC, nullptr, MMIO_FINDPROC) != MMIOENTRY) {
        mmioInstallIOProc(WDF_FOURCC_IOPROC, MMIOENTRY, MMIO_INSTALLPROC);
    }
}

// Opens name through the WDF IOProc as an application does; storage 0
// lets the platform choose it.
inline HMMIO OpenThroughMmio(const std::string &name, ULONG ulFlags, FOURCC fccStorage) {
    MMIOINFO info{};
    info.fccIOProc = WDF_FOURCC_IOPROC;
    info.fccChildIOProc = fccStorage;
    return mmioOpen(const_cast<char *>(name.c_str()), &info, ulFlags);
}

// Checks that every memory object alive when it was made is the only one
// alive when it goes.
class LiveMemoryCheck {
public:
    LiveMemoryCheck() : lStart_(DosTestLiveMemObjects()) {}
    void Expect(const std::string &where) const {
        EXPECT_EQ(DosTestLiveMemObjects(), lStart_) << "memory objects left behind " << where;
    }

private:
    LONG lStart_;
};

}  // namespace wdftest

#endif
