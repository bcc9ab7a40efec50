// The entry points of ApiClient that predate call(): each one is a request
// for the exchange engine, with the texts it always had, and its answer as
// a Python object (or bytes).
#include <sys/stat.h>

#include "client/client.hpp"
#include "client/python_json.hpp"
#include "http/multipart.hpp"
#include "http/status.hpp"
#include "utils/text.hpp"

namespace vv {

namespace {

// A refused bulk answer with status 400 is still a result when it names a job
// that needs correction or may be retried.
bool is_accepted_rejection(const json::Json& answer) {
    // The two spellings are alternatives, not a merge: "job_id" is looked up only when "jobId" is
    // absent, so an empty or non-string "jobId" makes the result false even beside a good
    // "job_id".
    if (!answer.is_object()) return false;
    auto job_id = answer.find("jobId");
    if (job_id == answer.end()) job_id = answer.find("job_id");
    bool has_job = job_id != answer.end() && job_id->is_string() && !job_id->get_ref<const std::string&>().empty();
    auto status = answer.find("status");
    // The status is matched in any letter case, so "NEEDS_CORRECTION" counts too; a value of
    // another type counts as no match instead of throwing.
    bool needs_correction = status != answer.end() && status->is_string() &&
                            text::ascii_lower(status->get_ref<const std::string&>()) == "needs_correction";
    auto retryable = answer.find("retryable");
    bool can_retry = retryable != answer.end() && retryable->is_boolean() && retryable->get<bool>();
    return has_job && (needs_correction || can_retry);
}

// A multipart request: "accept: application/json", the token, the form.
ServiceRequest form_request(const std::string& method, std::string_view endpoint,
                            const std::optional<std::string>& token) {
    // No Content-Type is set here, because the engine takes it from the finished form. A missing
    // token makes the request anonymous; it does not fall back to the session's token.
    return ServiceRequest::make(method, std::string(endpoint)).token(token);
}

}  // namespace

// Returns a copy of the session's token, and throws the same PermissionError text as the engine
// does for a request that needs a session token, whether the session or only its token is missing.
std::string ApiClient::require_token() const {
    const auto& s = session();
    if (s && s->token) return *s->token;
    throw py::Error(py::Exc::PermissionError, "Not authenticated. Call connect() first.");
}

py::Ref ApiClient::make_request(std::string_view method, std::string_view endpoint,
                                const std::optional<std::string>& body, const std::optional<std::string>& token) {
    // The method is upper-cased before the check, so "patch" is accepted and goes out as "PATCH".
    std::string m = client::upper_method(method);
    if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE")
        throw py::value_error("Unsupported HTTP method: " + m);
    ServiceRequest request = ServiceRequest::make(m, std::string(endpoint)).token(token);
    // The text is sent as given, without being parsed first, and json() also sets the
    // Content-Type. An empty string is still a body; only nullopt leaves it out.
    if (body) request.json(*body);
    return python_json::answer_to_python(call(request));
}

// Returns the raw body with no JSON step. The wording gives a failed connection and a body that
// broke off their own exception classes and prefixes.
std::string ApiClient::download_bytes(std::string_view endpoint, const std::optional<std::string>& token) {
    return call(ServiceRequest::get(std::string(endpoint))
                    .token(token)
                    .accept("*/*")
                    .content_type(std::nullopt)
                    .wording({py::Exc::ConnectionError, "Download failed: ", py::Exc::ValueError,
                              "Failed to read download body: "}))
        .take_body();
}

// The absolute URL is used as it stands and carries no Authorization header, so the session's
// token never reaches that host. Statuses are returned, not thrown, so that the error can name the
// URL.
std::string ApiClient::fetch_url_bytes(const std::string& url) {
    Answer answer = call(ServiceRequest::to_url("GET", url)
                             .accept(std::nullopt)
                             .content_type(std::nullopt)
                             .returning_statuses()
                             .wording({py::Exc::ConnectionError, "Failed to fetch URL " + url + ": ",
                                       py::Exc::ValueError, "Failed to read response body from " + url + ": "}));
    // With returned statuses the engine does not check for a broken body, so it is checked here.
    // It matters only for a success: a 404 whose body broke off is reported as HTTP 404.
    if (answer.ok() && answer.broken()) throw answer.body_error(*answer.broken());
    if (!answer.ok()) throw py::value_error("URL returned HTTP " + http::status_text(answer.status()) + ": " + url);
    return answer.take_body();
}

py::Ref ApiClient::submit_named_file(std::string_view method, std::string_view endpoint, std::string_view part_name,
                                     const std::string& content, std::string_view file_name,
                                     const std::optional<std::string>& token) {
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST" && m != "PATCH")
        throw py::value_error("Unsupported method for named file upload: " + m);
    ServiceRequest request = form_request(m, endpoint, token);
    request.file_part(std::string(part_name), content, std::string(file_name));
    return python_json::answer_to_python(call(request));
}

py::Ref ApiClient::submit_multipart_files(std::string_view method, std::string_view endpoint,
                                          const std::vector<FilePart>& files, const std::optional<std::string>& token) {
    // Checked before the method, so an empty list gives this error even with an unsupported
    // method.
    if (files.empty()) throw py::value_error("At least one file is required for multipart upload");
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST") throw py::value_error("Unsupported method for multipart upload: " + m);
    ServiceRequest request = form_request(m, endpoint, token);
    // Every file goes under the same part name, "files", in the order of the vector.
    for (const FilePart& f : files) request.file_part("files", f.content, f.file_name);
    return python_json::answer_to_python(call(request));
}

py::Ref ApiClient::submit_dataset_entity_request(std::string_view method, std::string_view endpoint,
                                                 std::string_view field_name, std::string_view field_value,
                                                 const std::vector<FilePart>& files,
                                                 const std::optional<std::string>& token) {
    std::string m = client::upper_method(method);
    if (m != "PUT" && m != "POST") throw py::value_error("Unsupported method for entity request: " + m);
    ServiceRequest request = form_request(m, endpoint, token);
    // The text field precedes the files in the form. Unlike submit_multipart_files, an empty file
    // list is accepted and sends the field alone.
    request.text_part(std::string(field_name), field_value);
    for (const FilePart& f : files) request.file_part("files", f.content, f.file_name);
    return python_json::answer_to_python(call(request));
}

py::Ref ApiClient::submit_bulk_upload(std::string_view endpoint, const std::string& sources_json,
                                      const std::string& file_path, const http::Headers& extra_headers,
                                      const std::optional<std::string>& token, PyObject* on_progress) {
    // Null and None both mean no callback. This reference stays in scope until the upload is over,
    // which the bare pointer captured below relies on: copying a counted reference would need the
    // interpreter lock.
    py::Ref callback = on_progress && on_progress != Py_None ? py::Ref::borrow(on_progress) : py::Ref();
    // The transfer runs with the interpreter lock released; each progress
    // call takes it for the call, and what the callback returns or raises is
    // dropped, except a KeyboardInterrupt: Ctrl-C pressed while the callback
    // runs still ends the upload.
    PartProgress progress;
    if (callback) {
        // Called from FileStream as chunks of at most 4096 bytes are handed out. A 10000-byte file
        // gives (4096, 10000, 41), (8192, 10000, 82) and (10000, 10000, 100).
        progress = [fn = callback.borrowed()](uint64_t sent, uint64_t total, int32_t percent) {
            bool interrupted = false;
            {
                py::Gil gil;
                PyObject* args = Py_BuildValue("(KKi)", static_cast<unsigned long long>(sent),
                                               static_cast<unsigned long long>(total), static_cast<int>(percent));
                // Arguments that could not be built leave a null result, so they are handled below
                // like a callback that raised.
                PyObject* result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
                Py_XDECREF(result);
                Py_XDECREF(args);
                if (!result) {
                    // Other exceptions are cleared so that none stays pending for later Python
                    // calls; a KeyboardInterrupt is left set for the throw below, which comes
                    // after the lock is given back.
                    interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
                    if (!interrupted) PyErr_Clear();
                }
            }
            if (interrupted) throw py::Interrupted{};
        };
    }
    // Statuses are returned because a 400 may still be a result, which is decided below from its
    // body.
    Answer answer = call(ServiceRequest::post(std::string(endpoint))
                             .token(token)
                             .headers(extra_headers)
                             .text_part("sources", sources_json)
                             .streamed_file_part("file", file_path, http::upload_file_name(file_path), progress)
                             .returning_statuses()
                             .releasing_lock());

    // The answer's head arrived but its body could not be read: an empty text.
    const long status = answer.status();
    const std::string text = answer.broken() ? std::string() : answer.text();
    // A success returns whatever JSON it holds. A 400 returns only an accepted rejection, such as
    // {"jobId": "j1", "retryable": true}; other statuses go straight to the error.
    if (status == 400 || http::is_success(status)) {
        json::Json value;
        bool parsed = false;
        try {
            value = json::parse(text);
            parsed = true;
        } catch (const json::ParseError& e) {
            // On a success, text that is not JSON, including the empty text of a broken body, is a
            // body error. On a 400 it is passed over, and the status error below quotes the text.
            if (status != 400) throw answer.body_error(e.what());
        }
        if (status != 400 || (parsed && is_accepted_rejection(value))) return python_json::json_value_to_pyobject(value);
    }
    throw client::status_error(status, text);
}

}  // namespace vv
