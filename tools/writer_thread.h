// writer_thread.h - a PcmWriter that does its writing on a thread of its
// own, so that the codec on the calling thread and the kernel's write on
// the writer thread run at once.
#ifndef WDF_TOOLS_WRITER_THREAD_H
#define WDF_TOOLS_WRITER_THREAD_H

#include <cstddef>
#include <functional>
#include <memory>

#include "pcm_output.h"

namespace wdftool {

// Three of 1 MiB measured best here (bench/decode_vs_dd.sh): a buffer
// stays within a core's L2 cache while it is filled, and -j 8 writers
// together stay within the L3 cache. Two were as fast, with less room for
// a slow write; four, or buffers of 2-4 MiB, were slower.
struct WriterThreadBuffers {
    unsigned count = 3;
    // A multiple of 4, so that where one buffer ends never cuts a sample
    // or a frame that the caller gave whole.
    size_t bytes = size_t{1} << 20;
};

// Starts a thread and opens a writer there with open; from then on every
// Write, the Finish and the destruction of that writer happen on that
// thread (a libsndfile handle stays on one thread). The PcmWriter returned
// copies what Write gives into a few large buffers and hands each full one
// to the thread; it waits only when all of them are taken. What WriteLent
// gives is queued as it is, written from where it lies and given back on
// the thread once written; a failure gives back at once what is queued.
//
// The first buffer ends where a buffer's length of the output ends (past
// the header the writer tells of), so that the copied writes after it
// fall on whole pages of a file.
//
// What open throws is thrown here. What the writer throws on the thread is
// thrown again, as it was, by the next Write, WriteLent or Finish, and by
// every call after. Destroyed without Finish, it still hands on what it was
// given, then destroys the writer without finishing it (as destroying that
// writer itself would); the thread has ended before the destructor
// returns. bytesWritten() counts the bytes given, and after Finish the
// writer's own count.
std::unique_ptr<PcmWriter> OpenOnWriterThread(unsigned bits, std::function<std::unique_ptr<PcmWriter>()> open,
                                              WriterThreadBuffers buffers = {});

}  // namespace wdftool

#endif
