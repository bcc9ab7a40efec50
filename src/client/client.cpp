#include "client/client.hpp"

#include <algorithm>
#include <cstring>

#include "http/status.hpp"
#include "utils/json_quote.hpp"
#include "client/python_json.hpp"

namespace client {

py::Error http_error_to_pyerr(long status, std::string_view body) {
    std::string message(body);
    try {
        vv::json::Json value = vv::json::parse(body);
        if (value.is_object()) {
            auto it = value.find("detail");
            if (it != value.end()) message = it->is_string() ? it->get<std::string>() : vv::json::dump(*it);
        }
    } catch (const std::exception&) {
        // Not JSON: the whole body is the message.
    }
    std::string text = "HTTP " + vv::http::status_text(status);
    if (!message.empty()) text += ": " + message;
    switch (status) {
        case 401: return {py::Exc::PermissionError, text};
        case 403:
            return {py::Exc::PermissionError,
                    text + ". Hint: call client.get_my_permissions(dataset_id=...) or "
                           "has_permission('dataset.write', dataset_id=...)."};
        case 409: return {py::Exc::RuntimeError, text};
        case 429:
            return {py::Exc::RuntimeError,
                    text + " (server busy \u2014 retry after Retry-After / retryAfterSeconds)"};
        default: return {py::Exc::ValueError, text};
    }
}

std::string upper_method(std::string_view method) {
    // Upper-cases with the Unicode mapping through Python's str.upper.
    py::Ref m = py::str(method);
    py::Ref up = py::Ref::check(PyObject_CallMethod(m.borrowed(), "upper", nullptr));
    return py::to_string(up.borrowed());
}

}  // namespace client

namespace vv {

namespace {

const char* kLoginPath = "/user-micro-services/v2/session/new";
const char* kLogoutPath = "/user-micro-services/v2/session";

json::Json login_dict_value(const User& u) {
    auto opt = [](const auto& v) -> json::Json { return v ? json::Json(*v) : json::Json(nullptr); };
    json::Json d = json::Json::object();
    d["email"] = opt(u.email);
    d["first_name"] = opt(u.first_name);
    d["last_name"] = opt(u.last_name);
    d["middle_name"] = opt(u.middle_name);
    if (u.org_details) {
        d["org_details"] = json::Json{{"org_id", u.org_details->org_id}, {"org_name", opt(u.org_details->org_name)}};
    } else {
        d["org_details"] = nullptr;
    }
    d["org_id"] = opt(u.org_id);
    d["profile_pic"] = opt(u.profile_pic);
    d["token"] = opt(u.token);
    d["token_expiry_date"] = opt(u.token_expiry_date);
    d["user_id"] = u.user_id;
    d["user_name"] = opt(u.user_name);
    d["user_type_details"] = json::Json{{"user_type", opt(u.user_type_details.user_type)},
                                        {"user_type_id", u.user_type_details.user_type_id}};
    d["user_type_id"] = u.user_type_id;
    return d;
}

}  // namespace

std::string ApiClient::require_token() const {
    const auto& s = session();
    if (s && s->token) return *s->token;
    throw py::Error(py::Exc::PermissionError, "Not authenticated. Call connect() first.");
}

VeltaVoxClient::VeltaVoxClient(std::string base_url, std::string login_id, Secret passwd)
    : base_url_(std::move(base_url)), login_id_(std::move(login_id)), passwd_(std::move(passwd)) {
    try {
        http_ = http::HttpClient::create();
    } catch (const std::exception& e) {
        throw py::runtime_error(std::string("Failed to create HTTP client: ") + e.what());
    }
    try {
        runtime_ = Runtime::create();
    } catch (const std::exception& e) {
        http_.reset();
        throw py::runtime_error(std::string("Failed to create async runtime: ") + e.what());
    }
}

VeltaVoxClient VeltaVoxClient::sharing_copy(const VeltaVoxClient& other) {
    VeltaVoxClient c;
    c.base_url_ = other.base_url_;
    c.login_id_ = other.login_id_;
    if (other.user_) c.user_ = other.user_->clone();
    c.http_ = other.http_;
    c.runtime_ = other.runtime_;
    return c;
}

http::Response VeltaVoxClient::exchange(const http::Request& request, const http::BodySink* sink) {
    try {
        return http_->send(request, sink);
    } catch (const http::TransportError& e) {
        throw py::Error(py::Exc::ConnectionError, std::string("Request failed: ") + e.what());
    }
}

py::Ref VeltaVoxClient::json_answer(const http::Response& response) {
    if (response.status < 200 || response.status > 299) throw client::http_error_to_pyerr(response.status, response.text());
    json::Json value;
    try {
        value = json::parse(response.body);
    } catch (const json::ParseError& e) {
        throw py::value_error(std::string("Failed to parse response: ") + e.what());
    }
    return python_json::json_value_to_pyobject(value);
}

py::Ref VeltaVoxClient::make_request(std::string_view method, std::string_view endpoint,
                                     const std::optional<std::string>& body,
                                     const std::optional<std::string>& token) {
    std::string m = client::upper_method(method);
    if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE")
        throw py::value_error("Unsupported HTTP method: " + m);
    http::Request req;
    req.method = m;
    req.url = base_url_ + std::string(endpoint);
    req.headers = {{"accept", "application/json"}, {"Content-Type", "application/json"}};
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.body = body;
    return json_exchange(req);
}

py::Ref VeltaVoxClient::json_exchange(const http::Request& request) {
    http::Response resp;
    try {
        resp = http_->send(request);
    } catch (const http::TransportError& e) {
        if (e.status >= 200 && e.status <= 299)
            throw py::value_error(std::string("Failed to parse response: ") + e.what());
        if (e.status != 0) throw client::http_error_to_pyerr(e.status, "");
        throw py::Error(py::Exc::ConnectionError, std::string("Request failed: ") + e.what());
    }
    return json_answer(resp);
}

py::Ref VeltaVoxClient::connect() {
    if (passwd_.empty())
        throw py::value_error(
            "Password unavailable (cleared after login). Create a new VeltaVoxClient to reconnect.");
    // The body carries the password: built once in a buffer that is wiped.
    WipedString body;
    body.text.reserve(json::quoted_length(login_id_) + json::quoted_length(passwd_.view()) + 24);
    body.text += "{\"loginId\":";
    json::append_quoted(body.text, login_id_);
    body.text += ",\"passwd\":";
    json::append_quoted(body.text, passwd_.view());
    body.text += "}";

    http::Request req;
    req.method = "POST";
    req.url = base_url_ + kLoginPath;
    req.headers = {{"accept", "application/json"}, {"Content-Type", "application/json"}};
    http::Response resp;
    std::optional<py::Error> failure;
    std::optional<User> user;
    {
        // The request body is handed over without a copy and wiped with `body`.
        http::ViewBody source(body.text);
        req.source = &source;
        py::AllowThreads unlocked;
        try {
            resp = http_->send(req);
            if (resp.status < 200 || resp.status > 299) {
                failure = py::value_error("Login failed (HTTP " + http::status_text(resp.status) + "): " + resp.text());
            } else {
                std::string error;
                user = User::from_text(resp.body, error);
                if (!user) failure = py::value_error("Failed to parse login response: " + error);
            }
        } catch (const http::TransportError& e) {
            if (e.status >= 200 && e.status <= 299)
                failure = py::value_error(std::string("Failed to parse login response: ") + e.what());
            else if (e.status != 0)
                failure = py::value_error("Login failed (HTTP " + http::status_text(e.status) + "): ");
            else
                failure = py::Error(py::Exc::ConnectionError, std::string("Request failed: ") + e.what());
        }
    }
    if (failure) throw *failure;
    // A login answer without a bearer token is no session at all.
    if (!user->token) throw py::value_error("Missing bearer token in login response");
    user_ = user->clone();
    passwd_.clear();
    return python_json::json_value_to_pyobject(login_dict_value(*user_));
}

void VeltaVoxClient::close() {
    if (!user_) throw py::Error(py::Exc::PermissionError, "Not logged in. Call connect() first.");
    if (!user_->token) throw py::value_error("Missing bearer token in login response");
    http::Request req;
    req.method = "DELETE";
    req.url = base_url_ + kLogoutPath;
    req.headers = {{"accept", "application/json"}, {"Authorization", "Bearer " + *user_->token}};
    http::Response resp = exchange(req);
    if (resp.status < 200 || resp.status > 299)
        throw py::value_error("Failed to close session: HTTP " + http::status_text(resp.status));
    user_.reset();
    passwd_.clear();
}

}  // namespace vv
