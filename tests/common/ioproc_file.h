// ioproc_file.h - a WDF file driven through MMIOENTRY as the MMIO layer
// drives it, with an MMIOINFO of our own, so that a test can send any
// message with any argument, see ulErrorRet, and ask where the child
// stands; and the WDF IOProc opened as an application opens it, through
// the MMIO calls.
//
// Tests check behaviour through the messages' results, the child file's
// bytes and the child's position, never through the fields of the
// instance record: those may change with the implementation.
#ifndef WDF_TESTS_IOPROC_FILE_H
#define WDF_TESTS_IOPROC_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mmio.h"
#include "wdf_builders.h"

namespace wdftest {

// An MMIOINFO as the MMIO layer hands it to the IOProc for an open: the
// flags, "WDF " as the file format and the named storage system (0 lets
// the IOProc find it), and the encoder level in aulInfo[0].
MMIOINFO OpenInfo(ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel = 0);

// One message to the IOProc, as the MMIO layer sends it.
LONG SendMessage(MMIOINFO *pInfo, USHORT usMsg, intptr_t lParam1 = 0, intptr_t lParam2 = 0);

// MMIOM_OPEN of a file name (which may be null).
LONG SendOpen(MMIOINFO *pInfo, const char *pszName);

// Where the child file of an open file stands, asked without moving it;
// -1 when there is no child (no record, or a child that did not open).
LONG ChildPosition(MMIOINFO *pInfo);

// A message that no IOProc of the project knows: the WDF IOProc passes it
// on to the child, and answers WDF_ERR_NO_FILE when there is none.
constexpr USHORT kUnknownMessage = 0x7000;

class IOProcFile {
public:
    IOProcFile() = default;
    // Opens at once; IsOpen() tells whether the open made a record.
    IOProcFile(const std::string &name, ULONG ulFlags, FOURCC fccStorage = FOURCC_MEM, ULONG ulEncoderLevel = 0);
    // Closes the file unless the test did.
    ~IOProcFile();
    IOProcFile(const IOProcFile &) = delete;
    IOProcFile &operator=(const IOProcFile &) = delete;

    // MMIOM_OPEN with a fresh MMIOINFO; the result of the message. A null
    // name is passed on as null.
    LONG Open(const char *pszName, ULONG ulFlags, FOURCC fccStorage = FOURCC_MEM, ULONG ulEncoderLevel = 0);
    LONG Open(const std::string &name, ULONG ulFlags, FOURCC fccStorage = FOURCC_MEM, ULONG ulEncoderLevel = 0) {
        return Open(name.c_str(), ulFlags, fccStorage, ulEncoderLevel);
    }
    LONG Close() { return Send(MMIOM_CLOSE); }
    // True while the IOProc keeps a record for the file: from an open that
    // made one to the close that freed it.
    bool IsOpen() const { return info_.pExtraInfoStruct != nullptr; }

    LONG Send(USHORT usMsg, intptr_t lParam1 = 0, intptr_t lParam2 = 0) {
        return SendMessage(&info_, usMsg, lParam1, lParam2);
    }
    // Reads up to n bytes into *pOut, resized to what arrived; the result.
    LONG Read(size_t n, Bytes *pOut);
    // Reads in pieces of n until a read returns 0 or fails.
    Bytes ReadAll(size_t n);
    LONG Seek(LONG lOffset, LONG lOrigin) { return Send(MMIOM_SEEK, lOffset, lOrigin); }
    LONG Write(const Bytes &pcm);
    LONG SetHeader(const MMAUDIOHEADER &header);
    LONG GetHeader(MMAUDIOHEADER *pHeader);
    // The header that get header reports; nullopt when it reports none.
    std::optional<MMAUDIOHEADER> Header();

    // Whether the file has a child to pass messages on to (kUnknownMessage
    // is sent to find out).
    bool HasChild();

    // Whether the decoded position is exactly ulPosition, as relative seeks
    // tell it: a seek one byte further back than that lies before the start
    // and is refused, and a seek back by ulPosition lands at the start.
    // Leaves the file at position 0, its child at the first block.
    bool PositionIs(ULONG ulPosition);

    MMIOINFO *Info() { return &info_; }
    LONG ChildPosition() { return wdftest::ChildPosition(&info_); }

private:
    std::optional<std::string> name_;
    MMIOINFO info_{};
};

// Installs the WDF IOProc under "WDF " unless it is installed there.
void InstallWdfIOProc();

// Opens name through the WDF IOProc as an application does; storage 0 lets
// the platform choose it.
HMMIO OpenThroughMmio(const std::string &name, ULONG ulFlags, FOURCC fccStorage, ULONG ulEncoderLevel = 0);

}  // namespace wdftest

#endif
