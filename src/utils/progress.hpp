// Progress callbacks of uploads, which may run the caller's own code, and the
// failure such code ends an upload with. The layers call them; the binding
// layer makes them from Python callables (py/progress.hpp).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vv::utils::progress {

// Progress of one upload, after each accepted part: bytes sent so far, the
// file's size, the rounded percentage. Runs on the calling thread.
using UploadProgress = std::function<void(uint64_t sent, uint64_t total, int64_t percent)>;

// The progress callback of one file of a multi-file upload, made from the
// file's name when that file goes by a session (and only then).
using FileProgress = std::function<UploadProgress(const std::string& file_name)>;

// Progress of a streamed file part: bytes sent, total bytes (0 when the size
// is unknown), rounded percentage.
using PartProgress = std::function<void(uint64_t sent, uint64_t total, int32_t percent)>;

// A failure of the caller's own code that an upload runs (its progress
// callback): the failure as Python displays it ("KeyError: 'stop'") and the
// raised exception itself, which the layer carries unopened until the
// Python edge raises it again. Nothing of the interpreter is left pending
// while the layer cleans up after it.
class CallbackError : public std::exception {
public:
    CallbackError(std::string displayed, std::shared_ptr<void> raised)
        : displayed_(std::move(displayed)), raised_(std::move(raised)) {}
    const std::string& displayed() const noexcept { return displayed_; }
    const std::shared_ptr<void>& raised() const noexcept { return raised_; }
    const char* what() const noexcept override { return displayed_.c_str(); }

private:
    std::string displayed_;
    std::shared_ptr<void> raised_;
};

}  // namespace vv::utils::progress
