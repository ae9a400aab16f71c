// py_stream.h - a Python binary file object as libwdf's wdf_io.
//
// libwdf calls the callbacks from inside its reads and writes, which run
// without the GIL; each callback takes the GIL for the file object's call.
// A Python exception raised there cannot cross the C library: the callback
// keeps it, answers -1 (libwdf then reports WDF_ERR_IO) and the binding
// raises it as the cause of its WdfError once the library call is back.
#ifndef WDF_PYTHON_PY_STREAM_H
#define WDF_PYTHON_PY_STREAM_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "stream_survey.h"
#include "wdf.h"

namespace wdfpy {

namespace py = pybind11;

class PyStream {
public:
    // seekable: the object's seek() and tell() are to be used.
    PyStream(py::object file, bool seekable);
    PyStream(const PyStream &) = delete;
    PyStream &operator=(const PyStream &) = delete;
    ~PyStream();

    // The callbacks, with this object as their user pointer.
    wdf_io Io() const;

    // Every byte read goes to the survey too (a stream read forward only).
    void Survey(StreamSurvey *survey) { survey_ = survey; }

    // The exception a callback kept, taken away; needs the GIL.
    std::optional<py::error_already_set> TakeError();

private:
    static int64_t Read(void *user, void *buffer, int64_t bytes);
    static int64_t Write(void *user, const void *buffer, int64_t bytes);
    static int64_t Seek(void *user, int64_t offset, int whence);
    static int64_t Tell(void *user);
    // Runs a callback's work with the GIL. What Python raises is kept for
    // the caller of the library, which sees -1; badAnswer names a result of
    // the wrong type. With fRefusalAnswers, an OSError or ValueError is the
    // object's answer that it cannot (seek), not a failure of the file.
    template <typename Work>
    static int64_t Guarded(void *user, const char *badAnswer, bool fRefusalAnswers, Work work);

    int64_t ReadInto(void *buffer, int64_t bytes);
    void Keep(py::error_already_set &&error);

    py::object file_;
    py::object readinto_;  // None when the object has only read()
    py::object read_;
    py::object write_;
    bool seekable_;
    StreamSurvey *survey_ = nullptr;
    std::optional<py::error_already_set> error_;
};

}  // namespace wdfpy

#endif
