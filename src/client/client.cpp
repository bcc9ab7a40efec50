/*
 * Builds the client's login, logout and request handling on one shared path. Exchanges go through
 * call(), which adds the base URL and whatever token the session holds at that moment. connect()
 * turns the password into a session: it posts the login, decodes the answer into a user record,
 * stores it and drops the password. close() needs that stored session, ends it on the server and
 * then forgets it locally. Because the password is gone after a successful login, one object logs
 * in once.
 */
#include "client/client.hpp"

#include <algorithm>
#include <cstring>

#include "http/status.hpp"
#include "utils/json_quote.hpp"

namespace vv::client {

// A missing session and a session without a token fail alike. The token is returned as a copy, so
// it stays usable after the session is reset.
std::string ApiClient::require_token() const {
    const auto& s = session();
    if (s && s->token) return *s->token;
    throw Error(Exc::PermissionError, "Not authenticated. Call connect() first.");
}

namespace {

const char* kLoginPath = "/user-micro-services/v2/session/new";
const char* kLogoutPath = "/user-micro-services/v2/session";

// Absent optional fields become JSON null instead of being left out, so the caller finds the same
// keys for every user. The result includes the bearer token.
utils::json::Json login_dict_value(const records::User& u) {
    auto opt = [](const auto& v) -> utils::json::Json {
        return v ? utils::json::Json(*v) : utils::json::Json(nullptr);
    };
    utils::json::Json d = utils::json::Json::object();
    d["email"] = opt(u.email);
    d["first_name"] = opt(u.first_name);
    d["last_name"] = opt(u.last_name);
    d["middle_name"] = opt(u.middle_name);
    if (u.org_details) {
        d["org_details"] =
            utils::json::Json{{"org_id", u.org_details->org_id}, {"org_name", opt(u.org_details->org_name)}};
    } else {
        d["org_details"] = nullptr;
    }
    d["org_id"] = opt(u.org_id);
    d["profile_pic"] = opt(u.profile_pic);
    d["token"] = opt(u.token);
    d["token_expiry_date"] = opt(u.token_expiry_date);
    d["user_id"] = u.user_id;
    d["user_name"] = opt(u.user_name);
    d["user_type_details"] = utils::json::Json{{"user_type", opt(u.user_type_details.user_type)},
                                               {"user_type_id", u.user_type_details.user_type_id}};
    d["user_type_id"] = u.user_type_id;
    return d;
}

}  // namespace

VeltaVoxClient::VeltaVoxClient(std::string base_url, std::string login_id, Secret passwd)
    : base_url_(std::move(base_url)), login_id_(std::move(login_id)), passwd_(std::move(passwd)) {
    // Creation failures of any standard exception type are rethrown as one runtime error with a
    // fixed prefix. No login happens here; the session stays empty until connect().
    try {
        http_ = http::HttpClient::create();
    } catch (const std::exception& e) {
        throw runtime_error(std::string("Failed to create HTTP client: ") + e.what());
    }
}

VeltaVoxClient VeltaVoxClient::sharing_copy(const VeltaVoxClient& other) {
    VeltaVoxClient c;
    c.base_url_ = other.base_url_;
    c.login_id_ = other.login_id_;
    // The session is cloned, so closing or changing one client leaves the other's stored user as
    // it was. The password is not carried over, so connect() on the copy throws.
    if (other.user_) c.user_ = other.user_->clone();
    c.http_ = other.http_;
    return c;
}

Answer VeltaVoxClient::call(const ServiceRequest& request) {
    static const std::optional<std::string> kNoToken;
    return client::run_exchange(*http_, base_url_, user_ && user_->token ? user_->token : kNoToken, request);
}

utils::json::Json VeltaVoxClient::connect() {
    if (passwd_.empty())
        throw value_error("Password unavailable (cleared after login). Create a new VeltaVoxClient to reconnect.");
    // The body carries the password: built once in a buffer that is wiped.
    WipedString body;
    // Reserving the full size first matters: a string that grows moves to a new block and frees
    // the old one, which would leave password bytes outside the wiped buffer. The fixed pieces
    // take 11 + 10 + 1 = 22 bytes, within the 24 added.
    body.text.reserve(utils::json::quoted_length(login_id_) + utils::json::quoted_length(passwd_.view()) + 24);
    body.text += "{\"loginId\":";
    utils::json::append_quoted(body.text, login_id_);
    body.text += ",\"passwd\":";
    utils::json::append_quoted(body.text, passwd_.view());
    body.text += "}";

    // The body is handed over without a copy and wiped with `body`.
    Answer answer = call(ServiceRequest::post(kLoginPath)
                             .anonymous()
                             .body_view(body.text)
                             .returning_statuses()
                             .wording({.body_prefix = "Failed to parse login response: "})
                             .releasing_lock());
    std::optional<Error> failure;
    std::optional<records::User> user;
    // The status is judged before the body, so a refused login reports its HTTP status even when
    // its body broke off; the text after the colon is then empty.
    if (!answer.ok()) {
        failure = value_error("Login failed (HTTP " + http::status_text(answer.status()) +
                              "): " + (answer.broken() ? std::string() : answer.text()));
    } else if (answer.broken()) {
        failure = answer.body_error(*answer.broken());
    } else {
        try {
            user = records::User::from_text(answer.body());
        } catch (const records::DecodeError& e) {
            failure = answer.body_error(e.what());
        }
    }
    // Each path above sets either the failure or the user, so past this line the user holds a
    // value.
    if (failure) throw *failure;
    // A login answer without a bearer token is no session at all.
    if (!user->token) throw value_error("Missing bearer token in login response");
    // State changes only once the answer has proved usable. A failed login therefore keeps the
    // password, and connect() can be called again.
    user_ = user->clone();
    passwd_.clear();
    return login_dict_value(*user_);
}

void VeltaVoxClient::close() {
    if (!user_) throw Error(Exc::PermissionError, "Not logged in. Call connect() first.");
    if (!user_->token) throw value_error("Missing bearer token in login response");
    // The status alone decides: the body is of no interest, and one that
    // breaks off after the head changes nothing.
    Answer answer =
        call(ServiceRequest::del(kLogoutPath).content_type(std::nullopt).discard_body().returning_statuses());
    // A refused logout throws before the reset, so the session and its token stay in place and
    // close() can be repeated.
    if (!answer.ok()) throw value_error("Failed to close session: HTTP " + http::status_text(answer.status()));
    user_.reset();
    passwd_.clear();
}

}  // namespace vv::client
