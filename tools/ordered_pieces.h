// ordered_pieces.h - a stretch of audio cut into pieces that worker threads
// fill at once and that the calling thread hands on strictly in order.
#ifndef WDF_TOOLS_ORDERED_PIECES_H
#define WDF_TOOLS_ORDERED_PIECES_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lent_bytes.h"

namespace wdftool {

struct PieceLayout {
    uint64_t start = 0;       // the first byte of the first piece
    uint64_t end = 0;         // past the last byte of the last piece
    size_t pieceBytes = 0;    // every piece but the last; a whole number of frames
    unsigned threads = 1;     // the most worker threads
    unsigned piecesPerThread = 2;  // pieces in flight for each thread: memory is threads x this x pieceBytes
};

// Readies the piece at `at` for its filler, on the calling thread, in
// order, before any worker fills it; what it sets is the filler's to read.
using PiecePreparer = std::function<void(uint64_t at)>;
// Fills pb with the n bytes at `at`, on a worker thread; false (or a throw)
// when it cannot.
using PieceFiller = std::function<bool(uint64_t at, uint8_t *pb, size_t n)>;
// Takes a filled piece, on the calling thread, in order. The piece's
// buffer is lent: it is filled again only once the loan has ended, at once
// or later, on any thread.
using PieceTaker = std::function<void(uint64_t at, LentBytes piece)>;

// Fills the pieces of layout on up to layout.threads threads and gives
// them to take in order, up to the first piece that could not be filled:
// returns where that piece starts (layout.end when every piece was taken),
// and the caller reads on from there by itself, with the threads and their
// buffers gone, and meets (and reports) the failure as a single thread
// does, if it was not one of memory that the threads held. A thread that
// cannot be had leaves the work to the others; not even one: returns
// layout.start. What take throws is thrown here. Every thread has ended,
// and every loan has been given back, when this returns or throws.
uint64_t FillPiecesInOrder(const PieceLayout &layout, const PiecePreparer &prepare, const PieceFiller &fill,
                           const PieceTaker &take);

}  // namespace wdftool

#endif
