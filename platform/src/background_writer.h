// background_writer.h - threads that write a storage system's full buffers
// to host files while the caller fills the next one, and the buffers
// themselves.
//
// Both outlive the handles that use them: a handle takes a writer when its
// first buffer is full and gives it back at close, so that a recording of
// many files starts no thread and touches no fresh memory per file. An idle
// writer ends after a few seconds; at most kKeptBuffers idle buffers are
// kept. After fork() the child starts with none (handles must not cross a
// fork).
#ifndef MMIO_BACKGROUND_WRITER_H
#define MMIO_BACKGROUND_WRITER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mmio {

constexpr size_t kWriteBufferSize = 256 * 1024;
constexpr size_t kKeptBuffers = 8;

// A buffer of kWriteBufferSize bytes, or null when there is no memory.
char *TakeWriteBuffer();
// Gives a buffer from TakeWriteBuffer back (null is ignored).
void GiveWriteBuffer(char *p);

// Writes cb bytes at llOffset, going on after interrupted and partial
// writes. The count written (short only when the file system refuses
// more), or -1.
ssize_t WriteAt(int fd, const char *p, size_t cb, int64_t llOffset);

class BackgroundWriter;

// An idle writer, or a new one; null when the host gives no thread.
BackgroundWriter *TakeBackgroundWriter();
// Gives a writer back once the write it began last is finished.
void GiveBackgroundWriter(BackgroundWriter *writer);

// Starts writing cb bytes at llOffset with WriteAt on the writer's thread;
// p must stay untouched until FinishBackgroundWrite has answered. One write
// at a time.
void BeginBackgroundWrite(BackgroundWriter *writer, int fd, const char *p, size_t cb, int64_t llOffset);
// Waits for the write begun last; what WriteAt answered for it.
ssize_t FinishBackgroundWrite(BackgroundWriter *writer);

}  // namespace mmio

#endif
