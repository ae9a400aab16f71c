// wdf_image.h - one version of a WDF source file as the mount shows it:
// the WAV file it decodes to, learnt through libwdf's block walk without
// decoding any audio, and the blocks a read decodes.
#ifndef WDF_TOOLS_MOUNT_WDF_IMAGE_H
#define WDF_TOOLS_MOUNT_WDF_IMAGE_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pcm_output.h"

namespace wdftool {

// What tells one version of a file from another: a replaced file has
// another inode, one rewritten in place another size or time stamp.
struct SourceStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const SourceStamp &other) const;
    bool sameFile(const SourceStamp &other) const { return dev == other.dev && ino == other.ino; }
};
SourceStamp StampOf(const struct stat &st);

// A block that delivers audio: where it lies in the source, and where its
// PCM lies in the WAV file's data chunk.
struct AudioBlock {
    uint64_t fileOffset;  // of its header
    uint64_t fileBytes;   // header and payload
    uint64_t firstByte;   // in the data chunk
    uint64_t pcmBytes;
};

struct WdfImage {
    uint64_t id = 0;  // unique while the daemon runs: keys the block cache
    SourceStamp stamp;
    PcmFormat format;
    uint64_t frames = 0;
    uint64_t dataBytes = 0;
    uint64_t fileBytes = 0;  // header, data and pad byte: the mounted file's size
    std::vector<uint8_t> header;
    // Damage: the blocks that deliver nothing by damage, in words.
    bool fDamaged = false;
    std::vector<std::string> problems;  // the first kMaxListedProblems
    uint64_t problemCount = 0;
    bool fHasBlocks = false;  // blocks below are filled
    std::vector<AudioBlock> blocks;
};

constexpr size_t kMaxListedProblems = 5;

enum class ProbeKind {
    Wdf,         // shown as a WAV file
    NotWdf,      // another kind of file (or a RIFF file of form "WDF " whose header is no WDF header)
    Unshowable,  // a WDF file no WAV file can hold (channels, rate)
    Failed,      // could not be read, or kept changing while it was walked
};

struct Probe {
    ProbeKind kind = ProbeKind::Failed;
    std::string reason;  // why not Wdf, in words
    std::shared_ptr<const WdfImage> image;
};

// Walks the regular file open on fd (which stays open) through libwdf. With
// fBlocks the image lists its audio blocks, for reads; imageId becomes its
// id. The file must keep its stamp during the walk; a file that changes is
// walked again.
Probe ProbeSource(int fd, bool fBlocks, uint64_t imageId);

// Decodes block index of image from fd into its PCM. False (and *pWhy) when
// the file cannot be read, or no longer matches the image.
bool DecodeAudioBlock(int fd, const WdfImage &image, size_t index, std::vector<uint8_t> *pPcm, std::string *pWhy);

// The largest block a read decodes: far above the 16 MiB blocks wdf encode
// can write, well below what would let one crafted block exhaust memory.
constexpr uint64_t kMaxBlockPcmBytes = uint64_t{256} << 20;

}  // namespace wdftool

#endif
