// wdf._wdf - the compiled part of the wdf module: libwdf's reading and
// writing handles for Python, over paths and binary file objects.
//
// The pure-Python package (wdf/__init__.py) gives the soundfile-shaped
// interface; this part does every call into libwdf, without the GIL while
// the library decodes or encodes, so threads decode several files at once.
// A handle is used by one thread at a time: each object holds a mutex,
// taken after the GIL is released (a callback of a file object takes the
// GIL while the mutex is held, never the other way round).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "py_stream.h"
#include "sample_from_array.h"
#include "stream_survey.h"
#include "wdf.h"

namespace py = pybind11;

namespace wdfpy {

namespace {

// Frames converted at a time where samples pass through a buffer.
constexpr size_t kChunkFrames = 16384;

// Raises wdf.WdfError(status, message), with the exception a file object's
// callback raised as its cause.
[[noreturn]] void RaiseWdfError(int status, const std::string &message, std::optional<py::error_already_set> cause) {
    // The class is defined in the Python package and looked up when an error is raised. If the
    // import or the lookup fails, that exception is thrown in place of the WdfError.
    py::object errorClass = py::module_::import("wdf").attr("WdfError");
    py::object error = errorClass(status, message);
    if (cause) {
        // Puts the kept exception back into the interpreter so that PyErr_Fetch() can hand over
        // its three parts as owned references. Normalising them makes value a real exception
        // instance, which a cause has to be.
        cause->restore();
        PyObject *type = nullptr;
        PyObject *value = nullptr;
        PyObject *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        // PyErr_Fetch() returns the traceback apart from the value. Without attaching it, the
        // cause would print without the lines of the file object where it arose.
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyException_SetCause(error.ptr(), value);  // steals value
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    PyErr_SetObject(errorClass.ptr(), error.ptr());
    // The constructor of error_already_set takes over the exception set just above, and pybind11
    // restores it on the way back to Python.
    throw py::error_already_set();
}

// What a library call left on the handle, taken while the handle is locked.
struct Outcome {
    int status = WDF_OK;
    std::string message;

    static Outcome Of(const wdf_file *file) {
        Outcome outcome;
        outcome.status = wdf_last_error(file);
        // The text is copied into a string while the lock is held, because another thread's call
        // on the same handle may change what the library has stored there.
        if (outcome.status != WDF_OK) outcome.message = wdf_last_message(file);
        return outcome;
    }
    bool Failed() const { return status != WDF_OK; }
};

enum class SampleType { kInt16, kInt32, kFloat32, kFloat64 };

// Goes by kind and item size, not by type name, so the platform's different names for a 32-bit
// integer all match. Unsigned integers have kind 'u' and are refused, as are half and extended
// floats.
SampleType SampleTypeOf(const py::array &array) {
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'i' && size == 2) return SampleType::kInt16;
    if (kind == 'i' && size == 4) return SampleType::kInt32;
    if (kind == 'f' && size == 4) return SampleType::kFloat32;
    if (kind == 'f' && size == 8) return SampleType::kFloat64;
    throw py::value_error("samples must be float64, float32, int32 or int16, not " +
                          py::str(static_cast<py::object>(dtype)).cast<std::string>());
}

// The frames an array of interleaved samples holds: (frames,) for one
// channel, (frames, channels) for any.
size_t FramesOf(const py::array &array, unsigned channels) {
    // The library gets a bare pointer and a frame count. A slice with gaps, such as every second
    // row, would be read or written at the wrong places.
    if (!(array.flags() & py::array::c_style)) throw py::value_error("the array must be C-contiguous");
    // SampleTypeOf() looks at kind and size alone, so an array of dtype '>i2' would pass it as
    // 16-bit samples.
    if (array.dtype().byteorder() == '>') throw py::value_error("the array must be in the machine's byte order");
    if (array.ndim() == 1 && channels == 1) return static_cast<size_t>(array.shape(0));
    // For two channels the shape (1000, 2) gives 1000 frames, while (2, 1000), with the axes
    // swapped, is refused. A flat array is accepted for one channel only, since its length would
    // not say how the samples are grouped.
    if (array.ndim() == 2 && static_cast<unsigned>(array.shape(1)) == channels) return static_cast<size_t>(array.shape(0));
    throw py::value_error("an array of shape " + py::str(array.attr("shape")).cast<std::string>() +
                          " does not hold frames of " + std::to_string(channels) + " channel(s)");
}

py::object Census(const BlockCensus &census) {
    py::list problems;
    for (const BlockProblem &block : census.problems) {
        problems.append(py::make_tuple(block.index, block.kind, block.reason, block.offset, block.bytes,
                                       block.firstFrame, block.message));
    }
    // The position in the tuple is the block kind, so Python can index it with the WDF_BLOCK_
    // values.
    py::tuple counts(kBlockKinds);
    for (size_t i = 0; i < kBlockKinds; ++i) counts[i] = py::int_(census.countByKind[i]);
    return py::make_tuple(counts, census.problemCount, problems);
}

// Owns one libwdf handle and holds what reading and writing share: the lock, the open flag and the
// way from a library status to a Python exception. The usual path of a call is to check the
// arguments with the GIL held, run the library inside Unlocked() and bring back an Outcome, then
// raise from it once the GIL is held again.
class Handle {
public:
    Handle() : file_(wdf_new()) {
        if (file_ == nullptr) throw std::bad_alloc();
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    virtual ~Handle() {
        // Closed here only when the Python side never closed it; the
        // answer of that close has nobody to go to.
        wdf_delete(file_);
    }

protected:
    // Runs call with the GIL released and the handle locked.
    template <class Call>
    auto Unlocked(Call call) {
        // The declaration order matters at the end too: the mutex is unlocked first and the GIL is
        // taken back after it. Waiting for the GIL with the mutex held could block for good
        // against a thread that holds the GIL and wants the mutex. The call itself must not touch
        // Python objects.
        py::gil_scoped_release withoutGil;
        std::lock_guard<std::mutex> lock(mutex_);
        return call();
    }

    [[noreturn]] void Raise(const Outcome &outcome) {
        std::optional<py::error_already_set> cause;
        // Needs the GIL, so it runs after Unlocked() has returned. Taking the exception also lets
        // the stream's callbacks reach the file object again.
        if (stream_) cause = stream_->TakeError();
        RaiseWdfError(outcome.status, outcome.message, std::move(cause));
    }

    void RaiseIfFailed(const Outcome &outcome) {
        // A callback's exception stays kept through calls that succeed
        // (libwdf may report a failed write only at the close).
        if (outcome.Failed()) Raise(outcome);
    }

    void RequireOpen() const {
        if (!open_) throw py::value_error("I/O operation on a closed file");
    }

    // The caller holds mutex_, or is the sole user of the handle, as Opened() is before the object
    // has reached Python.
    wdf_info InfoLocked() const {
        wdf_info info{};
        info.struct_size = sizeof info;
        wdf_get_info(file_, &info);
        return info;
    }

    wdf_file *file_;
    // Null for a path. libwdf holds its address as the callbacks' user pointer, so it must outlive
    // file_. It does, because members are destroyed after the destructor's body, which deletes
    // file_.
    std::unique_ptr<PyStream> stream_;
    std::mutex mutex_;
    // Read and changed with the GIL held, outside mutex_.
    bool open_ = false;
};

// Decodes a file into numpy arrays supplied by the caller. Instances come from OpenPath() or
// OpenFile(), which call Opened() only after the library has accepted the file, so a Reader that
// reaches Python starts out open with its format known.
class Reader : public Handle {
public:
    static std::unique_ptr<Reader> OpenPath(const std::string &path) {
        auto reader = std::make_unique<Reader>();
        const Outcome outcome = reader->Unlocked([&] {
            wdf_open_path(reader->file_, path.c_str());
            return Outcome::Of(reader->file_);
        });
        // On failure this throws, and the unique_ptr deletes the handle on the way out.
        reader->RaiseIfFailed(outcome);
        reader->Opened();
        return reader;
    }

    static std::unique_ptr<Reader> OpenFile(py::object file, bool seekable) {
        auto reader = std::make_unique<Reader>();
        reader->stream_ = std::make_unique<PyStream>(std::move(file), seekable);
        // The survey has to be attached before the open, which already reads the file header. A
        // survey that missed those bytes would frame all later ones wrongly. A seekable file needs
        // none, as its blocks can be asked for with wdf_get_block().
        if (!seekable) {
            reader->survey_ = std::make_unique<StreamSurvey>();
            reader->stream_->Survey(reader->survey_.get());
        }
        const wdf_io io = reader->stream_->Io();
        const Outcome outcome = reader->Unlocked([&] {
            wdf_open_io(reader->file_, &io, reader->stream_.get());
            return Outcome::Of(reader->file_);
        });
        reader->RaiseIfFailed(outcome);
        reader->Opened();
        return reader;
    }

    py::dict Info() {
        RequireOpen();
        const wdf_info info = Unlocked([&] { return InfoLocked(); });
        py::dict answer;
        answer["samplerate"] = info.rate;
        answer["channels"] = info.channels;
        answer["bits"] = info.bits;
        answer["frames"] = info.frames;
        answer["blocks"] = info.blocks;
        // For a forward-only stream the answer can change from false to true as reading goes on
        // and the survey meets a bad block.
        answer["damaged"] = info.damaged != 0 || (survey_ && survey_->Census().problemCount > 0);
        answer["seekable"] = info.seekable != 0;
        answer["length_known"] = info.length_known != 0;
        return answer;
    }

    // Reads up to frames frames into the first rows of out; the frames read.
    int64_t ReadInto(const py::array &out, int64_t frames) {
        RequireOpen();
        const SampleType type = SampleTypeOf(out);
        const size_t rows = FramesOf(out, channels_);
        // The negative case is tested first, since -1 cast to size_t would become a huge number.
        // Fewer frames than rows are allowed, and the remaining rows are left alone.
        if (frames < 0 || static_cast<size_t>(frames) > rows) throw py::value_error("frames out of the array's range");
        if (!out.writeable()) throw py::value_error("the array is read-only");
        // data() gives a const pointer, and the writeable() check above is what permits the cast.
        // It is fetched with the GIL held, and the caller's argument keeps the array alive while
        // the GIL is released.
        void *samples = const_cast<void *>(out.data());
        const auto wanted = static_cast<size_t>(frames);
        int64_t got = 0;
        int64_t start = 0;
        const Outcome outcome = Unlocked([&] {
            // Noted under the same lock as the read, so no other thread can move the position
            // between the two.
            start = wdf_tell(file_);
            got = ReadLocked(samples, wanted, type);
            // A short count may mean the end of the audio or an error, and the handle's status
            // tells which. A full count is a success without asking.
            if (got < 0 || static_cast<size_t>(got) < wanted) return Outcome::Of(file_);
            return Outcome{};
        });
        if (outcome.Failed() && got > 0 && seekable_) {
            // Back to where the read began, so the frames it took are not
            // lost with the exception: a retry reads them again. The file
            // object's exception is the cause, not what the seek meets.
            std::optional<py::error_already_set> cause = stream_ ? stream_->TakeError() : std::nullopt;
            // This seek works only because the kept exception was taken above: while a PyStream
            // keeps one, its callbacks answer -1 without calling the file object.
            Unlocked([&] { return wdf_seek(file_, static_cast<uint64_t>(start)); });
            // Drops what the seek itself may have raised. If it stayed, the next call's callbacks
            // would be refused and a later error would name the wrong cause.
            if (stream_) stream_->TakeError();
            RaiseWdfError(outcome.status, outcome.message, std::move(cause));
        }
        // Reached with a failure when no frames were read or the stream cannot go back. In the
        // second case the exception takes the place of the count.
        RaiseIfFailed(outcome);
        return got;
    }

    int64_t Seek(int64_t frame) {
        RequireOpen();
        if (frame < 0) throw py::value_error("cannot seek before the first frame");
        int64_t position = -1;
        const Outcome outcome = Unlocked([&] {
            position = wdf_seek(file_, static_cast<uint64_t>(frame));
            // The status is fetched under the same lock as the seek, and only for a negative
            // position.
            return position < 0 ? Outcome::Of(file_) : Outcome{};
        });
        RaiseIfFailed(outcome);
        return position;
    }

    int64_t Tell() {
        RequireOpen();
        return Unlocked([&] { return wdf_tell(file_); });
    }

    // The blocks by kind and the problems: (counts, problem count, problems
    // [(index, kind, reason, offset, bytes, first frame, message)]). A
    // stream read forward only answers for the bytes read so far.
    py::object Survey() {
        RequireOpen();
        // The survey is fed inside the read callback, which holds the GIL, so holding the GIL is
        // enough to read the census here without mutex_.
        if (survey_) return Census(survey_->Census());
        BlockCensus census;
        const Outcome outcome = Unlocked([&] {
            const wdf_info info = InfoLocked();
            for (uint64_t i = 0; i < info.blocks; ++i) {
                wdf_block block{};
                block.struct_size = sizeof block;
                // One block that cannot be fetched ends the loop and raises, so Python never gets
                // a partial census from this path.
                if (wdf_get_block(file_, i, &block) != WDF_OK) return Outcome::Of(file_);
                census.Count(BlockProblem{i, block.kind, block.reason, block.offset, block.bytes, block.first_frame,
                                          block.kind == WDF_BLOCK_REJECTED || block.kind == WDF_BLOCK_TRUNCATED
                                              ? std::string(block.message)
                                              : std::string()});
            }
            return Outcome{};
        });
        RaiseIfFailed(outcome);
        return Census(census);
    }

    // A stream's file header as it was read (None before), for what
    // libwdf does not say of it.
    py::object StreamHeader() {
        // Works after Close() as well, because the survey belongs to the Reader and not to the
        // library's handle.
        if (!survey_ || !survey_->HeaderSeen()) return py::none();
        const auto &header = survey_->FileHeader();
        return py::bytes(reinterpret_cast<const char *>(header.data()), header.size());
    }

    void Close() {
        if (!open_) return;
        // Cleared before the library call, so a close that fails is not tried again: the exception
        // is raised once, and a second Close() returns quietly.
        open_ = false;
        const Outcome outcome = Unlocked([&] {
            wdf_close(file_, nullptr);
            return Outcome::Of(file_);
        });
        RaiseIfFailed(outcome);
    }

    bool Closed() const { return !open_; }

private:
    void Opened() {
        open_ = true;
        const wdf_info info = InfoLocked();
        // Kept here so that ReadInto() can check an array's shape before it takes the lock.
        channels_ = info.channels;
        seekable_ = info.seekable != 0;
    }

    // Returns the frames read, fewer at the end or after an error, or a negative value if it
    // failed before the first one. Three of the types are decoded straight into the array, and
    // float64 alone passes through a buffer.
    int64_t ReadLocked(void *samples, size_t frames, SampleType type) {
        switch (type) {
            case SampleType::kInt16: return wdf_read_int16(file_, static_cast<int16_t *>(samples), frames);
            case SampleType::kInt32: return wdf_read_int32(file_, static_cast<int32_t *>(samples), frames);
            case SampleType::kFloat32: return wdf_read_float(file_, static_cast<float *>(samples), frames);
            case SampleType::kFloat64: break;
        }
        // libwdf reads float; x / 32768 and (x - 128) / 128 are exact in
        // float, so widening gives soundfile's float64 samples.
        auto *out = static_cast<double *>(samples);
        // Sized for the largest piece. A read of 40000 stereo frames takes a buffer of 16384 * 2 =
        // 32768 floats and runs in pieces of 16384, 16384 and 7232 frames.
        std::vector<float> chunk(std::min(frames, kChunkFrames) * channels_);
        size_t done = 0;
        while (done < frames) {
            const size_t want = std::min(frames - done, kChunkFrames);
            const int64_t got = wdf_read_float(file_, chunk.data(), want);
            // After earlier pieces, the frames already delivered are reported instead of -1.
            // ReadInto() sees the short count, finds the error still on the handle, and can seek
            // back.
            if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            std::copy_n(chunk.begin(), static_cast<size_t>(got) * channels_, out + done * channels_);
            done += static_cast<size_t>(got);
            // A short piece means the audio has ended, so another call would bring nothing.
            if (static_cast<size_t>(got) < want) break;
        }
        return static_cast<int64_t>(done);
    }

    std::unique_ptr<StreamSurvey> survey_;
    unsigned channels_ = 1;
    bool seekable_ = false;
};

// Encodes numpy arrays into a new file. It mirrors Reader, with the format given by the caller
// instead of read from a header. Close() must be called to learn of errors that appear only when
// the recording is finished, since the destructor drops them.
class Writer : public Handle {
public:
    static std::unique_ptr<Writer> CreatePath(const std::string &path, const wdf_format &format) {
        auto writer = std::make_unique<Writer>();
        const Outcome outcome = writer->Unlocked([&] {
            wdf_create_path(writer->file_, path.c_str(), &format);
            return Outcome::Of(writer->file_);
        });
        writer->RaiseIfFailed(outcome);
        writer->Opened(format);
        return writer;
    }

    static std::unique_ptr<Writer> CreateFile(py::object file, bool seekable, const wdf_format &format) {
        auto writer = std::make_unique<Writer>();
        writer->stream_ = std::make_unique<PyStream>(std::move(file), seekable);
        // No survey is attached here, as there is nothing to frame when writing.
        const wdf_io io = writer->stream_->Io();
        const Outcome outcome = writer->Unlocked([&] {
            wdf_create_io(writer->file_, &io, writer->stream_.get(), &format);
            return Outcome::Of(writer->file_);
        });
        writer->RaiseIfFailed(outcome);
        writer->Opened(format);
        return writer;
    }

    void Write(const py::array &data) {
        RequireOpen();
        const SampleType type = SampleTypeOf(data);
        const size_t frames = FramesOf(data, channels_);
        const void *samples = data.data();
        const Outcome outcome = Unlocked([&] {
            // The status is asked for only after a failed write.
            return WriteLocked(samples, frames, type) ? Outcome{} : Outcome::Of(file_);
        });
        RaiseIfFailed(outcome);
    }

    int64_t Tell() {
        RequireOpen();
        return Unlocked([&] { return wdf_tell(file_); });
    }

    // Ends the recording; the frames added to pad the last block.
    uint64_t Close() {
        // A repeated close answers 0, so the padding is reported by the first successful call and
        // not again.
        if (!open_) return 0;
        open_ = false;
        uint64_t padding = 0;
        const Outcome outcome = Unlocked([&] {
            wdf_close(file_, &padding);
            return Outcome::Of(file_);
        });
        RaiseIfFailed(outcome);
        return padding;
    }

    bool Closed() const { return !open_; }

private:
    void Opened(const wdf_format &format) {
        open_ = true;
        channels_ = format.channels;
    }

    // Returns false at the first failed write. Pieces written before it stay written, and there is
    // no going back as in ReadInto().
    bool WriteLocked(const void *samples, size_t frames, SampleType type) {
        if (frames == 0) return true;
        // 16-bit samples are what the library takes, so they go there in one call without a copy.
        if (type == SampleType::kInt16) return wdf_write_int16(file_, static_cast<const int16_t *>(samples), frames) >= 0;
        std::vector<int16_t> chunk(std::min(frames, kChunkFrames) * channels_);
        for (size_t done = 0; done < frames;) {
            const size_t count = std::min(frames - done, kChunkFrames);
            // Counted in samples, not frames: after 16384 stereo frames the next piece begins at
            // sample 32768.
            const size_t first = done * channels_;
            const size_t n = count * channels_;
            switch (type) {
                case SampleType::kInt32: SamplesToInt16(static_cast<const int32_t *>(samples) + first, n, chunk.data()); break;
                case SampleType::kFloat32: SamplesToInt16(static_cast<const float *>(samples) + first, n, chunk.data()); break;
                case SampleType::kFloat64: SamplesToInt16(static_cast<const double *>(samples) + first, n, chunk.data()); break;
                // Cannot occur, as this type returned above. It is listed so that the switch names
                // each SampleType.
                case SampleType::kInt16: break;
            }
            if (wdf_write_int16(file_, chunk.data(), count) < 0) return false;
            done += count;
        }
        return true;
    }

    unsigned channels_ = 1;
};

// Passes the values on as given; a format the library refuses comes back as the WdfError of the
// create call. Numbers that do not fit the parameter types, such as 70000 channels in 16 bits, are
// already turned away by pybind11 with a TypeError.
wdf_format Format(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t blockBytes, uint32_t level) {
    wdf_format format{};
    format.struct_size = sizeof format;
    format.rate = rate;
    format.channels = channels;
    format.bits = bits;
    format.block_bytes = blockBytes;
    format.encoder_level = level;
    return format;
}

}  // namespace

}  // namespace wdfpy

PYBIND11_MODULE(_wdf, module) {
    using namespace wdfpy;
    module.doc() = "libwdf for the wdf package (use the package, not this module)";
    module.attr("library_version") = wdf_version_string();
    // Lets Python tell a complete problem list from one cut at the limit, by comparing it with the
    // problem count.
    module.attr("PROBLEMS_KEPT") = kProblemsKept;
    module.def("strerror", [](int status) { return std::string(wdf_strerror(status)); });

    // No constructor is bound, so Python obtains a Reader from the two open functions alone. Both
    // return a unique_ptr, and the Python object takes over the ownership.
    py::class_<Reader>(module, "Reader")
        .def_static("open_path", &Reader::OpenPath, py::arg("path"))
        .def_static("open_file", &Reader::OpenFile, py::arg("file"), py::arg("seekable"))
        .def("info", &Reader::Info)
        .def("read_into", &Reader::ReadInto, py::arg("out"), py::arg("frames"))
        .def("seek", &Reader::Seek, py::arg("frame"))
        .def("tell", &Reader::Tell)
        .def("survey", &Reader::Survey)
        .def("stream_header", &Reader::StreamHeader)
        .def("close", &Reader::Close)
        .def_property_readonly("closed", &Reader::Closed);

    // The lambdas gather the separate keyword arguments into one wdf_format, so the struct itself
    // is never exposed to Python.
    py::class_<Writer>(module, "Writer")
        .def_static(
            "create_path",
            [](const std::string &path, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t blockBytes,
               uint32_t level) { return Writer::CreatePath(path, Format(rate, channels, bits, blockBytes, level)); },
            py::arg("path"), py::arg("samplerate"), py::arg("channels"), py::arg("bits"), py::arg("block_bytes"),
            py::arg("level"))
        .def_static(
            "create_file",
            [](py::object file, bool seekable, uint32_t rate, uint16_t channels, uint16_t bits, uint32_t blockBytes,
               uint32_t level) {
                return Writer::CreateFile(std::move(file), seekable, Format(rate, channels, bits, blockBytes, level));
            },
            py::arg("file"), py::arg("seekable"), py::arg("samplerate"), py::arg("channels"), py::arg("bits"),
            py::arg("block_bytes"), py::arg("level"))
        .def("write", &Writer::Write, py::arg("data"))
        .def("tell", &Writer::Tell)
        .def("close", &Writer::Close)
        .def_property_readonly("closed", &Writer::Closed);
}
