/*
 * Lets libwdf read and write through a Python file object. The constructor looks up the transfer
 * methods once, Io() hands out static callbacks, and libwdf calls these with the PyStream as their
 * user pointer, so the object must stay at its address while the library can call back. The four
 * callbacks run through Guarded(), which takes the GIL and turns an exception into -1, keeping the
 * first one in error_. While one is kept, further callbacks answer -1 at once, until TakeError()
 * empties it.
 */
#include "py_stream.h"

#include <cstring>
#include <string_view>

namespace wdfpy {

namespace {

py::object MethodOrNone(const py::object &file, const char *name) {
    if (!py::hasattr(file, name)) return py::none();
    return file.attr(name);
}

// A memoryview of memory libwdf owns, released as soon as the call is back
// so that a file object that keeps it cannot reach the memory later.
class BorrowedView {
public:
    BorrowedView(void *memory, int64_t bytes, bool readonly)
        : view_(py::memoryview::from_memory(memory, static_cast<py::ssize_t>(bytes), readonly)) {}
    BorrowedView(const BorrowedView &) = delete;
    BorrowedView &operator=(const BorrowedView &) = delete;
    ~BorrowedView() {
        // Called with the GIL held; a view still exported by the object
        // (a buffer kept) refuses release(), which must not escape here.
        PyObject *answer = PyObject_CallMethod(view_.ptr(), "release", nullptr);
        // A null answer leaves a Python exception set. It is cleared here, because a destructor
        // cannot pass it on and it would otherwise surface in an unrelated later call.
        if (answer == nullptr) {
            PyErr_Clear();
        } else {
            Py_DECREF(answer);
        }
    }
    const py::memoryview &View() const { return view_; }

private:
    py::memoryview view_;
};

[[noreturn]] void Refuse(const char *what) { throw py::value_error(what); }

}  // namespace

// file_ is declared first in the class and so is initialised first. The lookups after it must use
// file_, since the parameter has been moved from.
PyStream::PyStream(py::object file, bool seekable)
    : file_(std::move(file)),
      readinto_(MethodOrNone(file_, "readinto")),
      read_(MethodOrNone(file_, "read")),
      write_(MethodOrNone(file_, "write")),
      seekable_(seekable) {}

PyStream::~PyStream() = default;

wdf_io PyStream::Io() const {
    wdf_io io{};
    io.struct_size = sizeof io;
    io.read = &PyStream::Read;
    io.write = &PyStream::Write;
    // Without the option the two pointers stay null from the zeroed struct, which is how libwdf is
    // told that the stream cannot seek.
    if (seekable_) {
        io.seek = &PyStream::Seek;
        io.tell = &PyStream::Tell;
    }
    return io;
}

std::optional<py::error_already_set> PyStream::TakeError() {
    std::optional<py::error_already_set> error = std::move(error_);
    // Moving from an optional leaves it engaged, so it must be reset. Otherwise Guarded() would go
    // on refusing callbacks.
    error_.reset();
    return error;
}

void PyStream::Keep(py::error_already_set &&error) {
    // The first failure is the cause; later ones follow from it.
    if (!error_) error_.emplace(std::move(error));
}

int64_t PyStream::ReadInto(void *buffer, int64_t bytes) {
    if (!readinto_.is_none()) {
        BorrowedView view(buffer, bytes, false);
        py::object answer = readinto_(view.View());
        // None: a non-blocking stream has nothing now; libwdf reads blocking streams.
        if (answer.is_none()) Refuse("the file object's readinto() returned None (a non-blocking stream?)");
        const auto got = answer.cast<int64_t>();
        // The count comes from foreign code and later serves as a length, also for the survey. For
        // a request of 4096, both -1 and 5000 are refused.
        if (got < 0 || got > bytes) Refuse("the file object's readinto() returned a count out of range");
        return got;
    }
    if (read_.is_none()) Refuse("the file object has neither readinto() nor read()");
    py::object data = read_(bytes);
    if (data.is_none()) Refuse("the file object's read() returned None (a non-blocking stream?)");
    if (!PyBytes_Check(data.ptr())) Refuse("the file object's read() must return bytes (a file opened in binary mode)");
    const std::string_view bytesRead = data.cast<std::string_view>();
    // This check must precede the copy: buffer has room for the requested bytes and no more.
    if (static_cast<int64_t>(bytesRead.size()) > bytes) Refuse("the file object's read() returned more than asked");
    std::memcpy(buffer, bytesRead.data(), bytesRead.size());
    return static_cast<int64_t>(bytesRead.size());
}

template <typename Work>
int64_t PyStream::Guarded(void *user, const char *badAnswer, bool fRefusalAnswers, Work work) {
    auto *self = static_cast<PyStream *>(user);
    py::gil_scoped_acquire gil;
    // After a failure the file object is left alone, so one broken write is not followed by others
    // at an uncertain position.
    if (self->error_) return -1;
    try {
        return work(*self);
    } catch (py::error_already_set &error) {
        // libwdf asks whether a stream seeks and copes with a no (it then
        // reads the stream forward only).
        if (fRefusalAnswers && (error.matches(PyExc_OSError) || error.matches(PyExc_ValueError))) return -1;
        self->Keep(std::move(error));
    } catch (const py::cast_error &) {
        // In pybind11 a cast_error is itself a builtin_exception, so this clause has to stand
        // before the next one, which would report a RuntimeError instead of the TypeError.
        PyErr_SetString(PyExc_TypeError, badAnswer);
        self->Keep(py::error_already_set());
    } catch (const py::builtin_exception &error) {
        error.set_error();
        self->Keep(py::error_already_set());
    }
    return -1;
}

int64_t PyStream::Read(void *user, void *buffer, int64_t bytes) {
    return Guarded(user, "the file object's readinto() must return an int", false, [&](PyStream &self) {
        const int64_t got = self.ReadInto(buffer, bytes);
        // ReadInto() has already checked that got lies between 0 and bytes, so the cast to an
        // unsigned size cannot wrap. A count of 0 is taken as the end of the stream.
        if (self.survey_ != nullptr) {
            self.survey_->Feed(static_cast<const uint8_t *>(buffer), static_cast<size_t>(got));
            if (got == 0) self.survey_->End();
        }
        return got;
    });
}

int64_t PyStream::Write(void *user, const void *buffer, int64_t bytes) {
    return Guarded(user, "the file object's write() must return an int or None", false, [&](PyStream &self) {
        if (self.write_.is_none()) Refuse("the file object has no write()");
        BorrowedView view(const_cast<void *>(buffer), bytes, true);
        py::object answer = self.write_(view.View());
        // Objects of the old protocol answer None for a whole write.
        if (answer.is_none()) return bytes;
        const auto taken = answer.cast<int64_t>();
        if (taken < 0 || taken > bytes) Refuse("the file object's write() returned a count out of range");
        return taken;
    });
}

int64_t PyStream::Seek(void *user, int64_t offset, int whence) {
    return Guarded(user, "the file object's tell() must return an int", true, [&](PyStream &self) {
        // The position is asked for afterwards instead of using what seek() returns, so an object
        // whose seek() returns None works too.
        self.file_.attr("seek")(offset, whence);
        return self.file_.attr("tell")().cast<int64_t>();
    });
}

int64_t PyStream::Tell(void *user) {
    return Guarded(user, "the file object's tell() must return an int", true,
                   [](PyStream &self) { return self.file_.attr("tell")().cast<int64_t>(); });
}

}  // namespace wdfpy
