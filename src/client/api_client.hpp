// The transport interface every service layer is written against. Its one
// seam is call(): the client object runs it through the exchange engine, and
// C++ tests put a stub exchange in its place (tests/cpp/stub_api_client.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/exchange.hpp"
#include "client/runtime.hpp"
#include "records/users_model.hpp"

// The older entry points below hand Python objects back; they are declared
// here without the Python headers.
struct _object;
using PyObject = _object;
namespace py {
class Ref;
}

namespace vv {

// One file of a multipart body: its content and its file name.
struct FilePart {
    std::string content;
    std::string file_name;
};

class ApiClient {
public:
    virtual ~ApiClient() = default;

    // The one exchange: see ServiceRequest and Answer.
    virtual Answer call(const ServiceRequest& request) = 0;

    virtual const std::optional<User>& session() const = 0;
    virtual std::shared_ptr<Runtime> runtime() const = 0;

    // The session token, or PermissionError "Not authenticated. Call connect() first.".
    std::string require_token() const;

    // ---- Entry points kept for the layers that do not use call() yet: thin
    // wrappers over call() with the texts they always had. The token is the
    // caller's (none without one). The Python results need the interpreter
    // lock.

    // One JSON request, one JSON answer (as a Python object).
    py::Ref make_request(std::string_view method, std::string_view endpoint, const std::optional<std::string>& body,
                         const std::optional<std::string>& token);
    // GET of an absolute URL without credentials; the body bytes.
    std::string fetch_url_bytes(const std::string& url);
    py::Ref submit_dataset_entity_request(std::string_view method, std::string_view endpoint,
                                          std::string_view field_name, std::string_view field_value,
                                          const std::vector<FilePart>& files, const std::optional<std::string>& token);
    py::Ref submit_multipart_files(std::string_view method, std::string_view endpoint,
                                   const std::vector<FilePart>& files, const std::optional<std::string>& token);
    py::Ref submit_bulk_upload(std::string_view endpoint, const std::string& sources_json, const std::string& file_path,
                               const http::Headers& extra_headers, const std::optional<std::string>& token,
                               PyObject* on_progress);
    std::string download_bytes(std::string_view endpoint, const std::optional<std::string>& token);
    py::Ref submit_named_file(std::string_view method, std::string_view endpoint, std::string_view part_name,
                              const std::string& content, std::string_view file_name,
                              const std::optional<std::string>& token);
};

}  // namespace vv
