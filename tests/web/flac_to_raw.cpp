// flac_to_raw: decodes a FLAC file with libsndfile (so with libFLAC, which
// checks every frame's CRC) to headerless 16-bit little-endian PCM, so the
// page's FLAC copies can be compared with what `wdf decode` gives.
//   flac_to_raw IN.flac OUT.raw   prints "channels rate frames"
#include <sndfile.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: flac_to_raw IN.flac OUT.raw\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE *in = sf_open(argv[1], SFM_READ, &info);
    if (in == nullptr) {
        std::fprintf(stderr, "flac_to_raw: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
        std::fprintf(stderr, "flac_to_raw: %s is not a FLAC file\n", argv[1]);
        sf_close(in);
        return 1;
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        sf_close(in);
        return 1;
    }
    std::vector<short> samples(static_cast<size_t>(4096) * static_cast<size_t>(info.channels));
    sf_count_t frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_short(in, samples.data(), 4096);
        if (got <= 0) break;
        frames += got;
        for (size_t i = 0; i < static_cast<size_t>(got) * static_cast<size_t>(info.channels); ++i) {
            const auto v = static_cast<unsigned short>(samples[i]);
            std::fputc(v & 0xFF, out);
            std::fputc(v >> 8, out);
        }
    }
    const int error = sf_error(in);
    sf_close(in);
    if (std::fclose(out) != 0 || error != SF_ERR_NO_ERROR) {
        std::fprintf(stderr, "flac_to_raw: %s: decoding failed (%d)\n", argv[1], error);
        return 1;
    }
    std::printf("%d %d %lld\n", info.channels, info.samplerate, static_cast<long long>(frames));
    return 0;
}
