// Downloads, multipart uploads and the streamed bulk upload of the client.
#include "client.hpp"

namespace vv {

namespace {
// Throws an Internal error that names the operation, for example "download_bytes is not available
// in this build". The noreturn attribute lets the methods below, which have return types, end
// without a return statement; if this function could return, they would run off their end.
[[noreturn]] void unavailable(const char* what) {
    throw py::Error(py::Exc::Internal, std::string(what) + " is not available in this build");
}
}  // namespace

// The parameter is unnamed because nothing reads it: the call throws before any transfer starts.
std::string VeltaVoxClient::fetch_url_bytes(const std::string&) { unavailable("fetch_url_bytes"); }
py::Ref VeltaVoxClient::submit_dataset_entity_request(std::string_view, std::string_view, std::string_view,
                                                      std::string_view, const std::vector<FilePart>&,
                                                      const std::optional<std::string>&) {
    unavailable("submit_dataset_entity_request");
}
py::Ref VeltaVoxClient::submit_multipart_files(std::string_view, std::string_view, const std::vector<FilePart>&,
                                               const std::optional<std::string>&) {
    unavailable("submit_multipart_files");
}
// Throws before the headers, the token or the PyObject pointer are touched, so no reference count
// changes here.
py::Ref VeltaVoxClient::submit_bulk_upload(std::string_view, const std::string&, const std::string&,
                                           const http::Headers&, const std::optional<std::string>&, PyObject*) {
    unavailable("submit_bulk_upload");
}
std::string VeltaVoxClient::download_bytes(std::string_view, const std::optional<std::string>&) {
    unavailable("download_bytes");
}
py::Ref VeltaVoxClient::submit_named_file(std::string_view, std::string_view, std::string_view, const std::string&,
                                          std::string_view, const std::optional<std::string>&) {
    unavailable("submit_named_file");
}

}  // namespace vv
