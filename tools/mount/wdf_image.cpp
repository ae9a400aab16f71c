// The walk goes through libwdf's callbacks over the descriptor the mount
// holds, so that the blocks listed and the bytes later decoded come from
// one and the same file, even when the name is given to another meanwhile.
#include "wdf_image.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "wav_header.h"
#include "wdf.h"

namespace wdftool {

// ctime is compared as well because a program can set mtime back after a rewrite, while doing so
// moves ctime on.
bool SourceStamp::operator==(const SourceStamp &other) const {
    return dev == other.dev && ino == other.ino && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
           ctime.tv_nsec == other.ctime.tv_nsec;
}

SourceStamp StampOf(const struct stat &st) {
    SourceStamp stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    return stamp;
}

namespace {

// The file as it stood when the walk began: growth behind that end is a
// change, which the stamp taken after the walk reveals.
struct FdStream {
    int fd;
    int64_t position;
    int64_t size;
};

// Reads no further than the size noted at the start: a request for 32 bytes at position 90 of 100
// asks pread for 10. Gives 0 at or past that end and -1 on an error. pread leaves the descriptor's
// own offset alone, so the place is kept in the stream.
int64_t StreamRead(void *user, void *buffer, int64_t bytes) {
    auto *stream = static_cast<FdStream *>(user);
    if (stream->position >= stream->size) return 0;
    const int64_t want = bytes < stream->size - stream->position ? bytes : stream->size - stream->position;
    for (;;) {
        const ssize_t got = ::pread(stream->fd, buffer, static_cast<size_t>(want), stream->position);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        stream->position += got;
        return got;
    }
}

// A whence other than WDF_SEEK_SET and WDF_SEEK_CUR counts from the end. A target before byte 0 is
// refused and the position kept: from position 10, an offset of -12 gives -1. A target past the
// end is accepted, and a read there gives 0.
int64_t StreamSeek(void *user, int64_t offset, int whence) {
    auto *stream = static_cast<FdStream *>(user);
    const int64_t base = whence == WDF_SEEK_SET ? 0 : whence == WDF_SEEK_CUR ? stream->position : stream->size;
    if (offset < 0 ? base < -offset : false) return -1;
    stream->position = base + offset;
    return stream->position;
}

int64_t StreamTell(void *user) { return static_cast<FdStream *>(user)->position; }

// Owns the libwdf handle, so that each early return in WalkOnce frees it. Copies are ruled out
// because two would delete the same handle.
class Handle {
public:
    Handle() : file_(wdf_new()) {}
    ~Handle() { wdf_delete(file_); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    wdf_file *get() const { return file_; }

private:
    wdf_file *file_;
};

Probe Refuse(ProbeKind kind, std::string reason) {
    Probe probe;
    probe.kind = kind;
    probe.reason = std::move(reason);
    return probe;
}

// One walk of the file as it stands; the caller checks that it stood still.
Probe WalkOnce(int fd, const struct stat &st, bool fBlocks, uint64_t imageId) {
    Handle handle;
    wdf_file *file = handle.get();
    if (file == nullptr) return Refuse(ProbeKind::Failed, "no memory to open it");
    FdStream stream{fd, 0, static_cast<int64_t>(st.st_size)};
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = StreamRead;
    io.seek = StreamSeek;
    io.tell = StreamTell;
    const int opened = wdf_open_io(file, &io, &stream);
    if (opened == WDF_ERR_NOT_WDF || opened == WDF_ERR_BAD_HEADER) {
        return Refuse(ProbeKind::NotWdf, wdf_last_message(file));
    }
    if (opened != WDF_OK) return Refuse(ProbeKind::Failed, wdf_last_message(file));

    wdf_info info{};
    info.struct_size = sizeof info;
    if (wdf_get_info(file, &info) != WDF_OK) return Refuse(ProbeKind::Failed, wdf_last_message(file));
    if (info.channels != 1 && info.channels != 2) {
        return Refuse(ProbeKind::Unshowable, "its header gives " + std::to_string(info.channels) +
                                                 " channels; only mono and stereo make a WAV file");
    }
    if (info.rate > static_cast<uint32_t>(INT_MAX)) {
        return Refuse(ProbeKind::Unshowable, "its header gives a sampling rate of " + std::to_string(info.rate) +
                                                 " Hz; no WAV file holds more than " + std::to_string(INT_MAX) + " Hz");
    }

    auto image = std::make_shared<WdfImage>();
    image->id = imageId;
    image->stamp = StampOf(st);
    image->format = PcmFormat{info.channels, info.rate, info.bits};
    image->frames = info.frames;
    // The next lines build on each other: the data size picks the header, whose length goes into
    // the file size. Three data bytes behind a 44-byte header make 44 + 3 + 1 = 48 bytes, the last
    // one padding.
    image->dataBytes = info.frames * image->format.frameBytes();
    image->header = WavHeaderFor(image->format, image->dataBytes);
    image->fileBytes = WavFileBytes(image->header.size(), image->dataBytes);
    image->fDamaged = info.damaged != 0;
    image->fHasBlocks = fBlocks;
    // A caller that wants no blocks still gets the problems of a damaged file; an undamaged one
    // then skips the loop.
    if (fBlocks || image->fDamaged) {
        const uint64_t frameBytes = image->format.frameBytes();
        uint64_t delivered = 0;
        for (uint64_t i = 0; i < info.blocks; ++i) {
            wdf_block block{};
            block.struct_size = sizeof block;
            if (wdf_get_block(file, i, &block) != WDF_OK) return Refuse(ProbeKind::Failed, wdf_last_message(file));
            if (block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED) {
                // The list stops at kMaxListedProblems while the count goes on: eight bad blocks
                // leave 5 messages and a count of 8.
                if (image->problems.size() < kMaxListedProblems) image->problems.emplace_back(block.message);
                ++image->problemCount;
            }
            // Blocks without frames are left out, so an index into image->blocks is not libwdf's
            // block number. At 4 bytes a frame, a block of 500 frames from frame 1000 gets
            // firstByte 4000 and pcmBytes 2000.
            if (fBlocks && block.frames > 0) {
                image->blocks.push_back(
                    AudioBlock{block.offset, block.bytes, block.first_frame * frameBytes, block.frames * frameBytes});
                delivered += block.frames;
            }
        }
        // The header and file size were computed from info.frames, so a list adding up to another
        // count would not fit them.
        if (fBlocks && delivered != info.frames) {
            return Refuse(ProbeKind::Failed, "its blocks deliver " + std::to_string(delivered) + " frames, not the " +
                                                 std::to_string(info.frames) + " its walk counted");
        }
        // Damage that no block accounts for is put down to the sample width, so that a damaged
        // image has at least one problem to show.
        if (image->fDamaged && image->problemCount == 0) {
            image->problems.emplace_back("its header gives a sample width other than 8 or 16 bits; read as 8-bit");
            image->problemCount = 1;
        }
    }
    if (wdf_close(file, nullptr) != WDF_OK) return Refuse(ProbeKind::Failed, wdf_last_message(file));
    Probe probe;
    probe.kind = ProbeKind::Wdf;
    probe.image = std::move(image);
    return probe;
}

// pread may give less than asked, so this goes on until all bytes are in. Reaching the end of the
// file first is a failure.
bool ReadFully(int fd, uint8_t *pb, uint64_t bytes, uint64_t offset) {
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, pb, static_cast<size_t>(bytes), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pb += got;
        bytes -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

// Keeps a walk's result only when the stamps before and after it agree, and walks at most three
// times. A refusal by the walk is held to the same test, since a file caught half-written may look
// like no WDF file.
Probe ProbeSource(int fd, bool fBlocks, uint64_t imageId) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat before {};
        if (::fstat(fd, &before) != 0) return Refuse(ProbeKind::Failed, std::strerror(errno));
        if (!S_ISREG(before.st_mode)) return Refuse(ProbeKind::NotWdf, "not a regular file");
        Probe probe = WalkOnce(fd, before, fBlocks, imageId);
        struct stat after {};
        if (::fstat(fd, &after) != 0) return Refuse(ProbeKind::Failed, std::strerror(errno));
        if (StampOf(after) == StampOf(before)) return probe;
    }
    return Refuse(ProbeKind::Failed, "it kept changing while it was read");
}

// Needs an image probed with fBlocks and an index below blocks.size(). When it returns false, pPcm
// holds no usable audio.
bool DecodeAudioBlock(int fd, const WdfImage &image, size_t index, std::vector<uint8_t> *pPcm, std::string *pWhy) {
    const AudioBlock &block = image.blocks[index];
    const std::string where = "the block at offset " + std::to_string(block.fileOffset);
    if (block.pcmBytes > kMaxBlockPcmBytes) {
        *pWhy = where + " decodes to " + std::to_string(block.pcmBytes) + " bytes, more than the " +
                std::to_string(kMaxBlockPcmBytes) + " a read decodes at once";
        return false;
    }
    std::vector<uint8_t> packed(static_cast<size_t>(block.fileBytes));
    // Cleared so that the message below can tell an early end of file, for which pread sets no
    // errno, from a read error.
    errno = 0;
    if (!ReadFully(fd, packed.data(), packed.size(), block.fileOffset)) {
        *pWhy = where + " cannot be read: " + (errno != 0 ? std::strerror(errno) : "the file ends early");
        return false;
    }
    // Checked after the read, because a stamp taken before it would miss a change made while the
    // bytes came in.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(StampOf(st) == image.stamp)) {
        *pWhy = "the file changed while it was read";
        return false;
    }
    pPcm->resize(static_cast<size_t>(block.pcmBytes));
    size_t delivered = 0;
    const int status = wdf_decode_block(packed.data(), packed.size(), image.format.channels, image.format.bits,
                                        pPcm->data(), pPcm->size(), &delivered, nullptr);
    if (status != WDF_OK) {
        *pWhy = where + " cannot be decoded: " + wdf_strerror(status);
        return false;
    }
    // The places of the later blocks follow from the walk's frame counts, so a block of another
    // length would not fill its own.
    if (delivered != block.pcmBytes) {
        *pWhy = where + " decodes to " + std::to_string(delivered) + " bytes, not the " +
                std::to_string(block.pcmBytes) + " the walk gave";
        return false;
    }
    return true;
}

}  // namespace wdftool
