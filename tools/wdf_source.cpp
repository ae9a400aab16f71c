// Opening a WDF file for the tool through libwdf (a host file, or standard
// input held in memory), and walking its blocks through libwdf's block list.
#include "wdf_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "byte_order.h"

namespace wdftool {

namespace {

std::once_flag g_standardInputOnce;
// Standard input, read once; libwdf reads it in place.
std::vector<char> g_standardInput;

// Threads for the walk of a file's blocks out of its share: one for every
// 8 MiB of it at most (a 33 MB file is walked in 2.8 ms on four threads
// here, 4.7 on eight: the threads cost more to start and join than they
// share out), and at most 8 (past six to eight the page cache's copies
// contend and the walk of a 1-hour or 4-hour file slows again).
unsigned WalkThreadsWorthIt(unsigned share, uint64_t fileBytes) {
    constexpr uint64_t kWalkBytesPerThread = uint64_t{8} << 20;
    constexpr unsigned kMostWalkThreads = 8;
    // The division rounds down: with a share of 4, a 20 MiB file gets min(4, 8, 2) = 2 threads.
    const uint64_t worthIt = std::min<uint64_t>({share, kMostWalkThreads, fileBytes / kWalkBytesPerThread});
    // A file under 8 MiB, or a share of 0, gives 0 above; the walk still needs one thread.
    return std::max(1U, static_cast<unsigned>(worthIt));
}

}  // namespace

// Must have run before a WdfSource is made for standard input and before the two accessors below
// are used: they take the buffer as it stands and do not load it. Concurrent callers wait here
// until the first has finished. Once loaded, the buffer is not changed again, so pointers into it
// stay valid.
void LoadStandardInput() {
    std::call_once(g_standardInputOnce, [] {
        static const char kTooLarge[] =
            "standard input holds more than 2147483647 bytes (2 GiB - 1), the most a memory file takes; save it to "
            "a file and name that";
        // A file redirected to standard input tells its size; a pipe is
        // read until one byte past the limit tells a larger input from one
        // at it.
        struct stat st {};
        // st starts zeroed, so when fstat fails S_ISREG is false and the input is read like a
        // pipe. A file known to be too large is refused before a byte of it is read.
        if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxStandardInputBytes) {
            throw ToolError(kExitError, kTooLarge);
        }
        std::vector<char> data;
        try {
            // The size is just a hint that spares regrowth. The loop still reads to the end of
            // input and checks the limit itself, so a file that changes length meanwhile is
            // handled too.
            if (S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
            char buffer[1 << 16];
            for (;;) {
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                // A read interrupted by a signal has taken no data, so it is simply repeated.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw ToolError(kExitError, std::string("cannot read standard input: ") + std::strerror(errno));
                if (n == 0) break;
                data.insert(data.end(), buffer, buffer + n);
                // Checked after each chunk, so the buffer passes the limit by at most one chunk
                // (65536 bytes) before the load gives up.
                if (data.size() > kMaxStandardInputBytes) throw ToolError(kExitError, kTooLarge);
            }
        } catch (const std::bad_alloc &) {
            // Covers both the reserve and the growth in the loop. The ToolErrors thrown above are
            // of another type and pass through unchanged.
            throw ToolError(kExitError, "not enough memory to hold standard input");
        }
        // Handed over only when complete, so a load that fails midway leaves the shared buffer
        // empty.
        g_standardInput = std::move(data);
    });
}

uint64_t StandardInputBytes() { return g_standardInput.size(); }
const char *StandardInputData() { return g_standardInput.data(); }

// Bytes of one sample across the channels: 2 channels of 16 bits give 4. A product below 8 bits
// would give 0 and is raised to 1, so the result can serve as a divisor.
uint32_t WdfScan::frameBytes() const {
    const uint32_t ulFrame = static_cast<uint32_t>(channels()) * bits() / 8;
    return ulFrame == 0 ? 1 : ulFrame;
}

// Prefers the specific message kept in the handle and falls back on the general text for its last
// error code. It reads the handle's current error state, so call it right after the call that
// failed.
std::string WdfSource::LastMessage() const {
    const std::string message = wdf_last_message(file_.get());
    return message.empty() ? wdf_strerror(wdf_last_error(file_.get())) : message;
}

// Opens the source, then fills scan_ with the file size, the raw header and the format. The block
// totals stay unset until Measure or Scan runs. Any failure throws, so a constructed WdfSource has
// an open handle and a known format.
WdfSource::WdfSource(const std::string &path, unsigned walkThreads) : path_(path) {
    namespace fs = std::filesystem;
    file_.reset(wdf_new());
    if (file_ == nullptr) throw std::bad_alloc();
    int status = WDF_OK;
    if (IsStandardInput(path)) {
        scan_.fileSize = g_standardInput.size();
        status = wdf_open_memory(file_.get(), g_standardInput.data(), g_standardInput.size());
    } else {
        std::error_code ec;
        // status follows symbolic links, so a link to a regular file is accepted. Testing the type
        // before libwdf opens the path lets each message name its cause.
        const fs::file_status st = fs::status(path, ec);
        if (!fs::exists(st)) throw ToolError(kExitError, "no such file");
        if (fs::is_directory(st)) throw ToolError(kExitError, "is a directory, not a file");
        if (!fs::is_regular_file(st)) {
            throw ToolError(kExitError, "is not a regular file (to read a pipe, give - and feed it to standard input)");
        }
        scan_.fileSize = fs::file_size(path, ec);
        if (ec) throw ToolError(kExitError, "cannot be read: " + ec.message());
        status = wdf_open_path(file_.get(), path.c_str());
    }
    if (status != WDF_OK) throw ToolError(kExitError, LastMessage());
    // Needs scan_.fileSize, which both branches above have set: walkThreads is the most this file
    // may use, and a small file gets fewer.
    wdf_set_read_threads(file_.get(), WalkThreadsWorthIt(walkThreads, scan_.fileSize));
    size_t cbHeader = 0;
    // The raw bytes are kept because HeaderFindings later compares the stored fields with the
    // values the file is read with.
    if (wdf_get_file_header(file_.get(), scan_.abHeader, sizeof scan_.abHeader, &cbHeader) != WDF_OK) {
        throw ToolError(kExitError, LastMessage());
    }
    // The format only: the blocks are walked as they are met, each header
    // read once.
    wdf_info info{};
    info.struct_size = sizeof info;
    if (wdf_get_format(file_.get(), &info) != WDF_OK) throw ToolError(kExitError, LastMessage());
    scan_.channelCount = info.channels;
    scan_.sampleRate = info.rate;
    scan_.sampleBits = info.header_bits;
}

// Takes the totals from libwdf in one call, without visiting blocks here. It fills the damage
// flag, the PCM size and the counts by kind and reason, which Scan does not; Scan in turn sums the
// delivered and gap bytes. fMeasured is set last, so a failed call does not mark the totals as
// known.
void WdfSource::Measure() {
    wdf_info info{};
    info.struct_size = sizeof info;
    if (wdf_get_info(file_.get(), &info) != WDF_OK) {
        // Lack of memory says nothing about the file, so it leaves as bad_alloc and not as a
        // ToolError.
        if (wdf_last_error(file_.get()) == WDF_ERR_NO_MEMORY) throw std::bad_alloc();
        throw ToolError(kExitError, LastMessage());
    }
    scan_.blockCount = info.blocks;
    scan_.fDamaged = info.damaged != 0;
    scan_.pcmBytes = info.pcm_bytes;
    // The lengths come from libwdf's arrays, so those in WdfScan must be at least as long.
    std::copy(std::begin(info.blocks_of_kind), std::end(info.blocks_of_kind), scan_.blocksOfKind);
    std::copy(std::begin(info.rejected_for), std::end(info.rejected_for), scan_.rejectedFor);
    scan_.silentBlocks = info.silent_blocks;
    scan_.fMeasured = true;
}

// Fills block with the next block and returns true, or returns false at the end of the list; a
// real failure throws. The index and the running positions move on only after a successful read.
bool BlockWalker::Next(BlockEntry &block) {
    // libwdf fills the whole record.
    block.record.struct_size = sizeof block.record;
    if (wdf_get_block(source_.handle(), index_, &block.record) != WDF_OK) {
        // The record is sound: an index past the last block is the end.
        if (wdf_last_error(source_.handle()) == WDF_ERR_INVALID_ARGUMENT) return false;
        if (wdf_last_error(source_.handle()) == WDF_ERR_NO_MEMORY) throw std::bad_alloc();
        throw ToolError(kExitError, "block " + std::to_string(index_) + " cannot be read: " + source_.LastMessage());
    }
    block.index = index_++;
    block.position = position_;
    block.firstByte = firstByte_;
    // block got the totals from before itself, so they mark where it starts. The two counts part
    // when a block delivers less than it spans: after a first block that spans 1000 bytes and
    // delivers none, the next has position 1000 and firstByte 0.
    position_ += block.span();
    firstByte_ += block.delivered();
    return true;
}

// Walks the blocks from first to last with a fresh BlockWalker. The sums are reset first, so a
// repeated scan does not count twice. visit may be empty and pulProgress null. An exception from
// the walker or from visit ends the scan before fScanned is set.
void WdfSource::Scan(std::atomic<uint64_t> *pulProgress, const BlockVisitor &visit) {
    scan_.deliveredBytes = 0;
    scan_.gapBytes = 0;
    BlockWalker walker(*this);
    BlockEntry block;
    while (walker.Next(block)) {
        scan_.deliveredBytes += block.delivered();
        scan_.gapBytes += block.gapBytes();
        if (visit) visit(block);
        // Progress counts the blocks' bytes in the file, not audio bytes. Relaxed order is enough
        // for a bare counter through which no other data is handed over.
        if (pulProgress != nullptr) pulProgress->fetch_add(block.record.bytes, std::memory_order_relaxed);
    }
    scan_.blockCount = walker.nextIndex();
    scan_.fScanned = true;
}

// Takes the lowest byte first, which is file order for a value read as little-endian: 0x4B434150
// gives "PACK". Bytes outside printable ASCII become escapes such as \x00, so a damaged marker
// cannot upset a terminal.
std::string FourccText(uint32_t fcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>((fcc >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        }
    }
    return text;
}

// For example, 16, 2 and 44100 give "16-bit stereo, 44100 Hz".
std::string DescribeFormat(uint16_t bits, uint16_t channels, uint32_t rate) {
    std::string text = std::to_string(bits) + "-bit ";
    if (channels == 1) {
        text += "mono";
    } else if (channels == 2) {
        text += "stereo";
    } else {
        text += std::to_string(channels) + " channels";
    }
    return text + ", " + std::to_string(rate) + " Hz";
}

std::string FormatDuration(uint64_t frames, uint32_t rate) {
    if (rate == 0) return "?";
    // Whole seconds and the rest are scaled apart, so that frames * 1000 cannot overflow for a
    // large count. Rounds down: 100000 frames at 44100 Hz are 2 * 1000 + 11800 * 1000 / 44100 =
    // 2267 ms, shown as "0:02.267".
    const uint64_t ms = frames / rate * 1000 + frames % rate * 1000 / rate;
    const uint64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    char text[64];
    if (h > 0) {
        // The hours appear only when there are any, and the minutes are then padded: 3725250 ms
        // gives "1:02:05.250".
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(m), static_cast<unsigned long long>(s),
                      static_cast<unsigned long long>(f));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%03llu", static_cast<unsigned long long>(m),
                      static_cast<unsigned long long>(s), static_cast<unsigned long long>(f));
    }
    return text;
}

namespace {

// Gives the clause that AddBlockFinding puts after "is rejected: ", hence the lower case and no
// full stop. The marker and the code count come from the block header kept in the record, at bytes
// 0 and 8.
std::string RejectionReason(const WdfScan &scan, const BlockEntry &b) {
    const uint32_t marker = WdfGetLe32(b.record.header);
    const uint32_t codeCount = WdfGetLe32(b.record.header + 8);
    switch (b.record.reason) {
    case WDF_REASON_BAD_MARKER:
        return "its marker \"" + FourccText(marker) + "\" is not " +
               (scan.bits() == 16 ? "\"PACK\" or \"PAC2\"" : "\"PACK\"") + " as " + std::to_string(scan.bits()) +
               "-bit audio needs";
    case WDF_REASON_BAD_CHANNELS:
        return "the file's channel count (" + std::to_string(scan.channels()) + ") cannot be decoded";
    case WDF_REASON_SHORT_PAYLOAD:
        return "its payload (" + std::to_string(b.record.payload_bytes) + " bytes) does not hold what its " +
               std::to_string(codeCount) + " code bytes need";
    case WDF_REASON_TOO_LARGE:
        return "its " + std::to_string(codeCount) + " code bytes would decode to more than 4 GiB";
    case WDF_REASON_TOO_LONG:
        return "it spans " + std::to_string(b.record.bytes) + " bytes, more than the read path carries";
    default:
        break;
    }
    return "the decoder refuses it";
}

}  // namespace

// The same reasons in brief, as string literals that the caller must not free. A new reason code
// needs a case here and in RejectionReason, or it gets the general wording.
const char *RejectionShortReason(const BlockEntry &b) {
    switch (b.record.reason) {
    case WDF_REASON_BAD_MARKER: return "unknown marker";
    case WDF_REASON_BAD_CHANNELS: return "channel count";
    case WDF_REASON_SHORT_PAYLOAD: return "short payload";
    case WDF_REASON_TOO_LARGE: return "too large";
    case WDF_REASON_TOO_LONG: return "too long";
    default: break;
    }
    return "refused by the decoder";
}

// total counts findings that no longer fit in the list too, so total less listed.size() tells how
// many were left out. The kind is looked at before the finding is moved away.
void FindingList::Add(Finding finding) {
    ++total;
    if (finding.kind == "empty-block") ++emptyBlocks;
    if (!Full()) listed.push_back(std::move(finding));
}

void FindingList::AddFirst(Finding finding) {
    ++total;
    if (limit == 0) return;
    // The newest finding goes in front at the cost of the last one: with a limit of 3, a, b, c
    // becomes x, a, b. The test for limit 0 comes first because such a list has no last entry to
    // drop.
    if (Full()) listed.pop_back();
    listed.insert(listed.begin(), std::move(finding));
}

Findings::Findings(bool fAll) {
    if (fAll) problems.limit = notes.limit = SIZE_MAX;
}

// Compares the header's stored fields with the values the file is read with. Unusual widths and
// rates too high for output count as damage; zero channels, a zero rate and wrong sizes are notes,
// since the file can be read in spite of them.
std::vector<Finding> HeaderFindings(const WdfScan &scan) {
    std::vector<Finding> findings;
    auto add = [&](bool fDamage, const char *kind, int64_t offset, std::string message) {
        findings.push_back(Finding{fDamage, kind, offset, std::move(message)});
    };
    const uint16_t storedChannels = WdfGetLe16(scan.abHeader + 22);
    const uint32_t storedRate = WdfGetLe32(scan.abHeader + 24);
    const uint16_t storedBits = WdfGetLe16(scan.abHeader + 34);
    if (storedBits != 8 && storedBits != 16) {
        add(true, "sample-width", 20,
            "the header gives " + std::to_string(storedBits) + " bits per sample (read as " +
                std::to_string(scan.bits()) + "-bit); only 8 and 16 are defined");
    }
    if (storedChannels == 0) add(false, "channels", 22, "the header gives 0 channels; read as mono");
    if (storedRate == 0) {
        add(false, "rate", 24, "the header gives a sampling rate of 0; read as " + std::to_string(scan.rate()) + " Hz");
    } else if (scan.rate() > kMaxDecodableRate) {
        add(true, "rate", 24,
            "the header gives a sampling rate of " + std::to_string(scan.rate()) +
                " Hz, more than any output format holds (at most " + std::to_string(kMaxDecodableRate) + " Hz)");
    }
    const uint32_t ulRiffSize = WdfGetLe32(scan.abHeader + 4);
    const uint32_t ulDataSize = WdfGetLe32(scan.abHeader + 40);
    if (ulDataSize != scan.DataBytesInFile()) {
        add(false, "header-size", 40,
            "the header's data size is " + std::to_string(ulDataSize) + " bytes, the file holds " +
                std::to_string(scan.DataBytesInFile()) + " bytes of blocks");
    }
    // A RIFF size leaves out the first 8 bytes of the file: 1044 bytes need 1036. The sum is made
    // in 64 bits because 0xFFFFFFFF + 8 would wrap to 7 in 32.
    if (uint64_t{ulRiffSize} + 8 != scan.fileSize) {
        add(false, "header-size", 4,
            "the header's RIFF size is " + std::to_string(ulRiffSize) + ", the file's length less 8 is " +
                std::to_string(scan.fileSize - 8));
    }
    return findings;
}

// Turns one block into at most one finding; a decodable block that delivers audio adds none.
void AddBlockFinding(Findings &findings, const WdfScan &scan, const BlockEntry &b) {
    // The words are made only for findings that will be listed: a file may
    // hold millions of damaged blocks.
    auto add = [&](bool fDamage, const char *kind, auto words) {
        std::string message;
        // A finding that will not be listed still goes to Add, with an empty message, so that the
        // totals stay right.
        if (findings.Wants(fDamage)) message = words();
        findings.Add(Finding{fDamage, kind, static_cast<int64_t>(b.offset()), std::move(message)});
    };
    auto which = [&] { return "block " + std::to_string(b.index) + " at offset " + std::to_string(b.offset()); };
    switch (b.kind()) {
    case WDF_BLOCK_EMPTY:
        add(false, "empty-block", [&] { return which() + " is empty (a write too short to code)"; });
        break;
    case WDF_BLOCK_REJECTED:
        add(true, "rejected-block", [&] {
            return which() + " is rejected: " + RejectionReason(scan, b) + "; " + std::to_string(b.gapBytes()) +
                   " bytes of audio are skipped";
        });
        break;
    case WDF_BLOCK_TRUNCATED:
        // Tested first because a partial header holds fewer bytes than kBlockHeaderBytes, and the
        // subtraction in the other branch would go below zero. There, a record of 416 bytes with a
        // 16-byte header holds 400 payload bytes.
        if (b.fPartialHeader()) {
            add(true, "truncated-header", [&] {
                return "the file ends inside a block header at offset " + std::to_string(b.offset()) + " (" +
                       std::to_string(b.record.header_bytes) + " of 16 bytes)";
            });
        } else {
            add(true, "truncated-block", [&] {
                return "the file ends inside " + which() + ": it needs " + std::to_string(b.record.payload_bytes) +
                       " payload bytes, the file holds " +
                       std::to_string(b.record.bytes - kBlockHeaderBytes) + "; " +
                       std::to_string(b.gapBytes()) + " bytes of audio are lost";
            });
        }
        break;
    case WDF_BLOCK_PACK8:
    case WDF_BLOCK_PACK16:
    case WDF_BLOCK_PAC2:
        // Shares the kind "empty-block" with blocks that are truly empty, so FindingList::Add
        // counts both in emptyBlocks.
        if (b.delivered() == 0) add(false, "empty-block", [&] { return which() + " decodes to no audio"; });
        break;
    }
}

// The caller has to know already that no audio is delivered; blocks just selects the wording. It
// concerns the whole file, so the offset is -1, and it is a note, not damage.
Finding NoAudioFinding(uint64_t blocks) {
    return Finding{false, "no-audio", -1,
                   blocks == 0 ? "the file holds no blocks: there is no audio in it"
                                        : "no block of the file delivers audio: there is nothing to play"};
}

}  // namespace wdftool
