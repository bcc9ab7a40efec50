// The transport interface every service layer is written against, its one
// implementation (the client object) and the mapping of failed answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.hpp"
#include "records/users_model.hpp"
#include "py/py.hpp"
#include "client/runtime.hpp"
#include "client/secret.hpp"

namespace client {

// The exception for a non-2xx answer: "HTTP {status}: {detail}" and its class.
py::Error http_error_to_pyerr(long status, std::string_view body);

// A method name upper-cased with the Unicode case mapping (str.upper); the
// caller holds the interpreter lock.
std::string upper_method(std::string_view method);

}  // namespace client

namespace vv {

// One file of a multipart body: its content and its file name.
struct FilePart {
    std::string content;
    std::string file_name;
};

// Progress of a streamed upload: (bytes sent, total bytes).
using UploadProgress = std::function<void(uint64_t, uint64_t)>;

class ApiClient {
public:
    virtual ~ApiClient() = default;

    // One JSON request, one JSON answer (as a Python object).
    virtual py::Ref make_request(std::string_view method, std::string_view endpoint,
                                 const std::optional<std::string>& body,
                                 const std::optional<std::string>& token) = 0;
    // GET of an absolute URL without credentials; the body bytes.
    virtual std::string fetch_url_bytes(const std::string& url) = 0;
    virtual py::Ref submit_dataset_entity_request(std::string_view method, std::string_view endpoint,
                                                  std::string_view field_name, std::string_view field_value,
                                                  const std::vector<FilePart>& files,
                                                  const std::optional<std::string>& token) = 0;
    virtual py::Ref submit_multipart_files(std::string_view method, std::string_view endpoint,
                                           const std::vector<FilePart>& files,
                                           const std::optional<std::string>& token) = 0;
    virtual py::Ref submit_bulk_upload(std::string_view endpoint, const std::string& sources_json,
                                       const std::string& file_path, const http::Headers& extra_headers,
                                       const std::optional<std::string>& token, PyObject* on_progress) = 0;
    virtual std::string download_bytes(std::string_view endpoint, const std::optional<std::string>& token) = 0;
    virtual py::Ref submit_named_file(std::string_view method, std::string_view endpoint,
                                      std::string_view part_name, const std::string& content,
                                      std::string_view file_name, const std::optional<std::string>& token) = 0;

    // The session token, or PermissionError "Not authenticated. Call connect() first.".
    std::string require_token() const;

    virtual const std::optional<User>& session() const = 0;
    virtual std::string base_url() const = 0;
    virtual std::shared_ptr<http::HttpClient> http_client() const = 0;
    virtual std::shared_ptr<Runtime> runtime() const = 0;
};

class VeltaVoxClient final : public ApiClient {
public:
    // Throws RuntimeError "Failed to create HTTP client: {}" / "Failed to create async runtime: {}".
    VeltaVoxClient(std::string base_url, std::string login_id, Secret passwd);
    // A client sharing the HTTP client and runtime of `other`, with a copy of
    // its base URL, login id and session, and an empty password.
    static VeltaVoxClient sharing_copy(const VeltaVoxClient& other);

    VeltaVoxClient(VeltaVoxClient&&) noexcept = default;
    VeltaVoxClient& operator=(VeltaVoxClient&&) noexcept = default;

    py::Ref make_request(std::string_view method, std::string_view endpoint,
                         const std::optional<std::string>& body,
                         const std::optional<std::string>& token) override;
    std::string fetch_url_bytes(const std::string& url) override;
    py::Ref submit_dataset_entity_request(std::string_view method, std::string_view endpoint,
                                          std::string_view field_name, std::string_view field_value,
                                          const std::vector<FilePart>& files,
                                          const std::optional<std::string>& token) override;
    py::Ref submit_multipart_files(std::string_view method, std::string_view endpoint,
                                   const std::vector<FilePart>& files,
                                   const std::optional<std::string>& token) override;
    py::Ref submit_bulk_upload(std::string_view endpoint, const std::string& sources_json,
                               const std::string& file_path, const http::Headers& extra_headers,
                               const std::optional<std::string>& token, PyObject* on_progress) override;
    std::string download_bytes(std::string_view endpoint, const std::optional<std::string>& token) override;
    py::Ref submit_named_file(std::string_view method, std::string_view endpoint, std::string_view part_name,
                              const std::string& content, std::string_view file_name,
                              const std::optional<std::string>& token) override;

    const std::optional<User>& session() const override { return user_; }
    std::string base_url() const override { return base_url_; }
    std::shared_ptr<http::HttpClient> http_client() const override { return http_; }
    std::shared_ptr<Runtime> runtime() const override { return runtime_; }

    void set_base_url(std::string url) { base_url_ = std::move(url); }
    const std::string& login_id() const { return login_id_; }

    // Login: the login dict. Releases the interpreter lock for the exchange.
    py::Ref connect();
    // Logout.
    void close();

    // One exchange on this client's HTTP client; transport failures become
    // ConnectionError "Request failed: {}".
    http::Response exchange(const http::Request& request, const http::BodySink* sink = nullptr);

    // The answer of a 2xx exchange as a Python object (ValueError
    // "Failed to parse response: {}" when it is not JSON); other statuses
    // become the mapped exception.
    static py::Ref json_answer(const http::Response& response);

    // The reply handling of make_request: sends the request, maps a transport
    // failure to ConnectionError "Request failed: {}" (or, when the answer's
    // head had arrived, to the failure of its status) and returns json_answer.
    py::Ref json_exchange(const http::Request& request);

private:
    VeltaVoxClient() = default;
    std::string base_url_;
    std::string login_id_;
    Secret passwd_;
    std::optional<User> user_;
    std::shared_ptr<http::HttpClient> http_;
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace vv
