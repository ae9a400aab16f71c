/*
 * Drives the WDF IOProc in two ways: by sending messages straight to MMIOENTRY with an MMIOINFO
 * the test owns, or by opening through mmioOpen. IOProcFile keeps that MMIOINFO between messages,
 * and its pExtraInfoStruct tells whether a file is open. The read, write, seek and header helpers
 * all end in SendMessage, so a test sees the unaltered result.
 */
#include "ioproc_file.h"

#include "handlers.h"
#include "instance.h"
#include "wdf_paths.h"

namespace wdftest {

MMIOINFO OpenInfo(ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel) {
    MMIOINFO info{};
    info.ulFlags = ulFlags;
    info.fccIOProc = WDF_FOURCC_IOPROC;
    info.fccChildIOProc = fccStorage;
    info.aulInfo[0] = ulEncoderLevel;
    return info;
}

LONG SendMessage(MMIOINFO *pInfo, USHORT usMsg, intptr_t lParam1, intptr_t lParam2) {
    return MMIOENTRY(pInfo, usMsg, lParam1, lParam2);
}

LONG SendOpen(MMIOINFO *pInfo, const char *pszName) {
    return SendMessage(pInfo, MMIOM_OPEN, reinterpret_cast<intptr_t>(pszName));
}

namespace {

// The one look into the instance record: the child's handle, which lets a
// test ask the child where it stands.
HMMIO ChildOf(MMIOINFO *pInfo) {
    const WdfInstance *pInstance = WdfInstanceOf(pInfo);
    return pInstance == nullptr ? nullptr : pInstance->hmmioChild;
}

}  // namespace

LONG ChildPosition(MMIOINFO *pInfo) {
    HMMIO hmmioChild = ChildOf(pInfo);
    // A relative seek by 0 reports the position without changing it.
    return hmmioChild == nullptr ? MMIO_ERROR : mmioSeek(hmmioChild, 0, MMIO_SEEK_CUR);
}

IOProcFile::IOProcFile(const std::string &name, ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel) {
    Open(name, ulFlags, fccStorage, ulEncoderLevel);
}

IOProcFile::~IOProcFile() {
    if (IsOpen()) Close();
}

LONG IOProcFile::Open(const char *pszName, ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel) {
    if (pszName != nullptr) {
        // Kept in the object, so the name pointer sent with the open stays valid after the
        // caller's string is gone.
        name_ = pszName;
    } else {
        name_.reset();
    }
    // Replaces the whole record, pExtraInfoStruct included, so close an open file before opening
    // another here.
    info_ = OpenInfo(ulFlags, fccStorage, ulEncoderLevel);
    return SendOpen(&info_, name_ ? name_->c_str() : nullptr);
}

LONG IOProcFile::Read(size_t n, Bytes *pOut) {
    // The filler makes bytes that a read counted but did not store stand out as 0xEE.
    pOut->assign(n, 0xEE);
    const LONG lGot = Send(MMIOM_READ, reinterpret_cast<intptr_t>(pOut->data()), static_cast<intptr_t>(n));
    pOut->resize(lGot > 0 ? static_cast<size_t>(lGot) : 0);
    return lGot;
}

Bytes IOProcFile::ReadAll(size_t n) {
    Bytes all, piece;
    while (Read(n, &piece) > 0) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

LONG IOProcFile::Write(const Bytes &pcm) {
    return Send(MMIOM_WRITE, reinterpret_cast<intptr_t>(pcm.data()), static_cast<intptr_t>(pcm.size()));
}

LONG IOProcFile::SetHeader(const MMAUDIOHEADER &header) {
    // The message takes a plain pointer; the copy keeps the caller's header unchanged whatever the
    // IOProc writes.
    MMAUDIOHEADER copy = header;
    return Send(MMIOM_SETHEADER, reinterpret_cast<intptr_t>(&copy));
}

LONG IOProcFile::GetHeader(MMAUDIOHEADER *pHeader) {
    return Send(MMIOM_GETHEADER, reinterpret_cast<intptr_t>(pHeader), sizeof *pHeader);
}

// Any other answer, even an error from the child, shows that there was a child to ask.
bool IOProcFile::HasChild() { return Send(kUnknownMessage) != static_cast<LONG>(WDF_ERR_NO_FILE); }

bool IOProcFile::PositionIs(ULONG ulPosition) {
    const LONG lBack = -static_cast<LONG>(ulPosition);
    // The seek expected to fail goes first, while the position is still untouched. For 100, a file
    // at 100 refuses -101 and then reaches 0 with -100; a file at 110 accepts -101, and one at 90
    // refuses both.
    const LONG lBeforeTheStart = Seek(lBack - 1, MMIO_SEEK_CUR);
    const LONG lStart = Seek(lBack, MMIO_SEEK_CUR);
    return lBeforeTheStart == MMIO_ERROR && lStart == 0;
}

std::optional<MMAUDIOHEADER> IOProcFile::Header() {
    MMAUDIOHEADER header{};
    if (GetHeader(&header) != static_cast<LONG>(sizeof header)) return std::nullopt;
    return header;
}

void InstallWdfIOProc() {
    if (mmioInstallIOProc(WDF_FOURCC_IOPROC, nullptr, MMIO_FINDPROC) != MMIOENTRY) {
        mmioInstallIOProc(WDF_FOURCC_IOPROC, MMIOENTRY, MMIO_INSTALLPROC);
    }
}

HMMIO OpenThroughMmio(const std::string &name, ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel) {
    MMIOINFO info{};
    info.fccIOProc = WDF_FOURCC_IOPROC;
    info.fccChildIOProc = fccStorage;
    info.aulInfo[0] = ulEncoderLevel;
    return mmioOpen(const_cast<char *>(name.c_str()), &info, ulFlags);
}

}  // namespace wdftest
