// Downloads, multipart uploads and the streamed bulk upload of the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "client/client.hpp"
#include "http/multipart.hpp"
#include "http/status.hpp"
#include "client/python_json.hpp"
#include "utils/text.hpp"

namespace vv {

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

// The file of a streamed upload. It is read ahead in blocks, but handed to the
// body in chunks of at most kChunk bytes, and each chunk is counted (and, when
// due, reported to the progress callback) just before it goes out: the first
// chunk, every chunk that changes the rounded percentage, and every chunk from
// the one that reaches the total.
class ProgressFileStream final : public http::BodySource {
public:
    static constexpr size_t kChunk = 4096;
    static constexpr size_t kReadAhead = 16 * kChunk;

    ProgressFileStream(int fd, uint64_t total, PyObject* callback)
        : fd_(fd), total_(total), callback_(callback), buffer_(new char[kReadAhead]) {}
    ~ProgressFileStream() override { ::close(fd_); }
    ProgressFileStream(const ProgressFileStream&) = delete;
    ProgressFileStream& operator=(const ProgressFileStream&) = delete;

    size_t read(char* buf, size_t n) override {
        size_t done = 0;
        while (done < n) {
            if (handed_ == chunk_end_) {
                if (chunk_end_ == buffered_ && !refill()) break;
                chunk_end_ = std::min(chunk_end_ + kChunk, buffered_);
                count(chunk_end_ - handed_);
            }
            size_t take = std::min(n - done, chunk_end_ - handed_);
            std::memcpy(buf + done, buffer_.get() + handed_, take);
            handed_ += take;
            done += take;
        }
        return done;
    }

    // No declared length: the body goes out chunked, although the total is known.
    std::optional<uint64_t> size() const override { return std::nullopt; }

private:
    // Reads the next block; false at the end of the file.
    bool refill() {
        ssize_t got;
        do {
            got = ::read(fd_, buffer_.get(), kReadAhead);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw http::TransportError("error sending request: " + text::os_error(errno));
        buffered_ = static_cast<size_t>(got);
        handed_ = chunk_end_ = 0;
        return got > 0;
    }

    void count(size_t chunk) {
        uint64_t sent = sent_.fetch_add(chunk) + chunk;
        int32_t percent = 0;
        if (total_ != 0) {
            double p = std::round(static_cast<double>(sent) * 100.0 / static_cast<double>(total_));
            percent = static_cast<int32_t>(std::clamp(p, 0.0, 100.0));
        }
        int32_t previous = last_percent_.exchange(percent);
        if ((percent != previous || sent >= total_) && callback_) report(sent, percent);
    }

    // Calls the callback holding the interpreter lock only for the call; what
    // it returns or raises is dropped.
    void report(uint64_t sent, int32_t percent) {
        py::Gil gil;
        PyObject* args = Py_BuildValue("(KKi)", static_cast<unsigned long long>(sent),
                                       static_cast<unsigned long long>(total_), static_cast<int>(percent));
        PyObject* result = args ? PyObject_Call(callback_, args, nullptr) : nullptr;
        Py_XDECREF(result);
        Py_XDECREF(args);
        if (!result) PyErr_Clear();
    }

    int fd_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<int32_t> last_percent_{-1};
    uint64_t total_;
    PyObject* callback_;  // kept alive by the transfer
    std::unique_ptr<char[]> buffer_;
    size_t buffered_ = 0;   // bytes read into the buffer
    size_t chunk_end_ = 0;  // end of the chunk being handed out
    size_t handed_ = 0;     // bytes of the buffer handed out
};

// A refused bulk answer with status 400 is still a result when it names a job
// that needs correction or may be retried.
bool is_accepted_rejection(const json::Json& answer) {
    if (!answer.is_object()) return false;
    auto job_id = answer.find("jobId");
    if (job_id == answer.end()) job_id = answer.find("job_id");
    bool has_job = job_id != answer.end() && job_id->is_string() && !job_id->get_ref<const std::string&>().empty();
    auto status = answer.find("status");
    bool needs_correction = status != answer.end() && status->is_string() &&
                            text::ascii_lower(status->get_ref<const std::string&>()) == "needs_correction";
    auto retryable = answer.find("retryable");
    bool can_retry = retryable != answer.end() && retryable->is_boolean() && retryable->get<bool>();
    return has_job && (needs_correction || can_retry);
}

// Sends a multipart form in memory, with the reply handling of make_request.
py::Ref send_form(VeltaVoxClient& client, const std::string& method, std::string_view endpoint,
                  http::MultipartForm& form, const std::optional<std::string>& token) {
    http::Request req;
    req.method = method;
    req.url = client.base_url() + std::string(endpoint);
    req.headers = {{"accept", "application/json"}};
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.emplace_back("Content-Type", form.content_type());
    req.source = &form;
    return client.json_exchange(req);
}

}  // namespace

std::string VeltaVoxClient::download_bytes(std::string_view endpoint, const std::optional<std::string>& token) {
    std::shared_ptr<http::HttpClient> http = http_;
    http::Request req;
    req.url = base_url_ + std::string(endpoint);
    req.headers = {{"accept", "*/*"}};
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    http::Response resp;
    try {
        resp = http->send(req);
    } catch (const http::TransportError& e) {
        if (e.status == 0) throw py::Error(py::Exc::ConnectionError, std::string("Download failed: ") + e.what());
        if (is_success(e.status)) throw py::value_error(std::string("Failed to read download body: ") + e.what());
        throw client::http_error_to_pyerr(e.status, "");
    }
    if (!is_success(resp.status)) throw client::http_error_to_pyerr(resp.status, resp.text());
    return std::move(resp.body);
}

std::string VeltaVoxClient::fetch_url_bytes(const std::string& url) {
    http::Request req;
    req.url = url;
    http::Response resp;
    try {
        resp = http_->send(req);
    } catch (const http::TransportError& e) {
        if (e.status == 0)
            throw py::Error(py::Exc::ConnectionError, "Failed to fetch URL " + url + ": " + e.what());
        if (is_success(e.status))
            throw py::value_error("Failed to read response body from " + url + ": " + e.what());
        resp.status = e.status;
    }
    if (!is_success(resp.status)) throw py::value_error("URL returned HTTP " + http::status_text(resp.status) + ": " + url);
    return std::move(resp.body);
}

py::Ref VeltaVoxClient::submit_named_file(std::string_view method, std::string_view endpoint,
                                          std::string_view part_name, const std::string& content,
                                          std::string_view file_name, const std::optional<std::string>& token) {
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST" && m != "PATCH")
        throw py::value_error("Unsupported method for named file upload: " + m);
    http::MultipartForm form;
    form.add_file(part_name, content, file_name);
    return send_form(*this, m, endpoint, form, token);
}

py::Ref VeltaVoxClient::submit_multipart_files(std::string_view method, std::string_view endpoint,
                                               const std::vector<FilePart>& files,
                                               const std::optional<std::string>& token) {
    if (files.empty()) throw py::value_error("At least one file is required for multipart upload");
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST") throw py::value_error("Unsupported method for multipart upload: " + m);
    http::MultipartForm form;
    for (const FilePart& f : files) form.add_file("files", f.content, f.file_name);
    return send_form(*this, m, endpoint, form, token);
}

py::Ref VeltaVoxClient::submit_dataset_entity_request(std::string_view method, std::string_view endpoint,
                                                      std::string_view field_name, std::string_view field_value,
                                                      const std::vector<FilePart>& files,
                                                      const std::optional<std::string>& token) {
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST") throw py::value_error("Unsupported method for entity request: " + m);
    http::MultipartForm form;
    form.add_text(field_name, field_value);
    for (const FilePart& f : files) form.add_file("files", f.content, f.file_name);
    return send_form(*this, m, endpoint, form, token);
}

py::Ref VeltaVoxClient::submit_bulk_upload(std::string_view endpoint, const std::string& sources_json,
                                           const std::string& file_path, const http::Headers& extra_headers,
                                           const std::optional<std::string>& token, PyObject* on_progress) {
    // Preparation, holding the interpreter lock.
    std::shared_ptr<http::HttpClient> http = http_;
    http::Request req;
    req.method = "POST";
    req.url = base_url_ + std::string(endpoint);
    std::string file_name = http::upload_file_name(file_path);
    uint64_t total = 0;
    if (struct stat st; ::stat(file_path.c_str(), &st) == 0) total = static_cast<uint64_t>(st.st_size);
    py::Ref callback = on_progress && on_progress != Py_None ? py::Ref::borrow(on_progress) : py::Ref();

    long status = 0;
    std::string answer;
    {
        // The transfer, with the lock released; progress calls take it back
        // for each call.
        py::AllowThreads unlocked;
        int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw py::Error(py::Exc::OSError, "Cannot open " + file_path + ": " + text::os_error(errno));
        ProgressFileStream stream(fd, total, callback.borrowed());
        http::MultipartForm form;
        form.add_text("sources", sources_json);
        form.add_file_stream("file", stream, file_name);

        req.headers = {{"accept", "application/json"}};
        if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
        req.headers.insert(req.headers.end(), extra_headers.begin(), extra_headers.end());
        req.headers.emplace_back("Content-Type", form.content_type());
        req.source = &form;
        try {
            http::Response resp = http->send(req);
            status = resp.status;
            answer = resp.text();
        } catch (const http::TransportError& e) {
            // The answer's head arrived but its body could not be read: an empty text.
            if (e.status == 0) throw py::Error(py::Exc::ConnectionError, std::string("Request failed: ") + e.what());
            status = e.status;
        }
    }

    if (status == 400 || is_success(status)) {
        json::Json value;
        bool parsed = false;
        try {
            value = json::parse(answer);
            parsed = true;
        } catch (const json::ParseError& e) {
            if (status != 400) throw py::value_error(std::string("Failed to parse response: ") + e.what());
        }
        if (status != 400 || (parsed && is_accepted_rejection(value)))
            return python_json::json_value_to_pyobject(value);
    }
    throw client::http_error_to_pyerr(status, answer);
}

}  // namespace vv
