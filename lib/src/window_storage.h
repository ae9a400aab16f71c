// window_storage.h - the library's storage-system IOProc: a window onto a
// byte stream, through which the WDF IOProc (and the block walk) read and
// write the file with the MMIO layer's signed 32-bit positions.
//
// A reading window presents the file's 44-byte header followed by the
// bytes of the file from a chosen block on, up to a chosen length of at
// most 2^31 - 1 bytes in all: what the IOProc sees is a whole WDF file
// whose first block is the chosen one. The library picks the block by its
// own 64-bit block list, so every block of a file of any length is reached
// with ordinary positions, and the IOProc reads each window as it would
// read the file from that block on (reads never depend on the blocks
// before). A writing window presents the file as it is, offset for offset.
//
// The MMIO layer hands a storage system no context but the file name, so
// a window is opened by a name that carries its address (WindowName()); the
// window must outlive its MMIO handle.
#ifndef WDF_LIB_WINDOW_STORAGE_H
#define WDF_LIB_WINDOW_STORAGE_H

#include <cstdint>

#include "byte_stream.h"
#include "mmio.h"

namespace wdflib {

// Installed under this FOURCC. Identification never picks a storage system.
constexpr FOURCC kWindowStorage = mmioFOURCC('W', 'D', 'F', 'w');

// Header and data bytes a window can present.
constexpr uint64_t kMaxWindowBytes = 0x7FFFFFFFULL;
constexpr uint64_t kFileHeaderBytes = 44;

struct Window {
    uint32_t ulMagic = 0;
    ByteStream *pStream = nullptr;
    bool fWriting = false;
    // Reading: the 44 bytes presented first, and the file bytes presented
    // behind them: [ullBase, ullBase + ullLength). fUnbounded for a stream
    // read forward only, whose end is not known ahead.
    const uint8_t *pbHeader = nullptr;
    uint64_t ullBase = 0;
    uint64_t ullLength = 0;
    bool fUnbounded = false;
    // Writing: closing the window closes the stream (the last close).
    bool fCloseStream = false;

    int64_t llPosition = 0;
    bool fOpen = false;
    // What the window met: the stream failed; a place the stream can no
    // longer reach was asked for (a stream that cannot seek); the stream's
    // close failed.
    bool fStreamFailed = false;
    bool fRefusedPlace = false;
    bool fCloseFailed = false;
};

// Makes the window ready to open; its fields are set by the caller after.
void InitWindow(Window *pWindow);

// The name that opens the window, into szName (at least 32 bytes).
void WindowName(const Window *pWindow, char *szName, size_t cbName);

// Installs the storage system with the MMIO layer, once per process. True
// when it is the one installed under kWindowStorage.
bool EnsureWindowStorageInstalled();

// The file offset that a reading window presents at its position, or the
// end of what it presents.
uint64_t WindowFileOffset(const Window &window);

}  // namespace wdflib

#endif
