// write_behind.h - the storage system the tool records WDF files on.
//
// The IOProc hands its child one write per block, about 1.3 KB for a
// 4096-byte write of PCM; on host files each would be a system call. This
// storage system is the "DOS " storage system with those appending writes
// gathered into large ones: a write that continues where the last one
// ended is kept in a buffer, and the buffer goes to the file when it is
// full and before any other message (read, seek, close), so reads, seeks
// and sizes see every byte written.
//
// A write that the file refuses is reported by the message that sent the
// buffer, which may come after the write that was accepted into it, and
// by close. The IOProc does not pass on what its child's close answers, so
// an application recording on this storage system must read back what it
// recorded (the tool checks the length and the header of every output).
#ifndef WDF_TOOLS_WRITE_BEHIND_H
#define WDF_TOOLS_WRITE_BEHIND_H

#include "mmio.h"

namespace wdftool {

inline constexpr FOURCC kWriteBehindStorage = mmioFOURCC('D', 'O', 'S', 'W');

// Installs the storage system under kWriteBehindStorage (once; later calls
// do nothing). The "DOS " storage system must be available.
void InstallWriteBehindStorage();
// Installs the WDF IOProc with the MMIO layer, for recording.
void InstallWdfIOProc();

// The system's reason (an errno value) for the last write that this
// thread's files could not complete, 0 when none; the MMIO layer's error
// numbers do not carry it. Reset by ForgetWriteBehindError.
int LastWriteBehindError();
void ForgetWriteBehindError();

}  // namespace wdftool

#endif
