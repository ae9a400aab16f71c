// recording_storage.h - a storage-system IOProc for tests that keeps its
// files in memory and logs every message it receives, so that a test can
// say exactly which child calls an operation made.
#ifndef WDF_TESTS_RECORDING_STORAGE_H
#define WDF_TESTS_RECORDING_STORAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "mmio.h"

namespace wdftest {

constexpr FOURCC kRecordingStorage = mmioFOURCC('R', 'E', 'C', ' ');

// A message that does not belong to the storage protocol: the recording
// storage answers it with lParam1, and when lParam1 is 0 it leaves
// kEchoError in its ulErrorRet.
constexpr USHORT kEchoMessage = 0x7777;
constexpr ULONG kEchoError = 4321;

struct RecordedCall {
    USHORT usMsg;
    intptr_t lParam1;   // for READ and WRITE: the byte count asked; SEEK: the offset
    intptr_t lParam2;   // SEEK: the origin
    LONG lResult;
    LONG lPositionAfter;
};

// Installs the IOProc under kRecordingStorage (once per process) and
// forgets every file and every recorded call.
void InstallRecordingStorage();
void ResetRecordingStorage();

// Contents of a file by name; SetRecordedFile creates or replaces it.
void SetRecordedFile(const std::string &name, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> GetRecordedFile(const std::string &name);
bool RecordedFileExists(const std::string &name);

// Messages received since the last reset, in order.
std::vector<RecordedCall> RecordedCalls();
size_t CountRecordedCalls(USHORT usMsg);

}  // namespace wdftest

#endif
