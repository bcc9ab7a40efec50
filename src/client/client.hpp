// The client object: the one implementation of ApiClient, holding the base
// URL, the login and the session, and running every exchange of its layers
// through the exchange engine on its HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/api_client.hpp"
#include "client/secret.hpp"
#include "http/http_client.hpp"
#include "records/users_model.hpp"
#include "utils/json.hpp"

namespace vv::client {

class VeltaVoxClient final : public ApiClient {
public:
    // Throws RuntimeError "Failed to create HTTP client: {}".
    VeltaVoxClient(std::string base_url, std::string login_id, Secret passwd);
    // A client sharing the HTTP client of `other`, with a copy of
    // its base URL, login id and session, and an empty password.
    static VeltaVoxClient sharing_copy(const VeltaVoxClient& other);

    VeltaVoxClient(VeltaVoxClient&&) noexcept = default;
    VeltaVoxClient& operator=(VeltaVoxClient&&) noexcept = default;

    Answer call(const ServiceRequest& request) override;

    const std::optional<records::User>& session() const override { return user_; }

    const std::string& base_url() const { return base_url_; }
    void set_base_url(std::string url) { base_url_ = std::move(url); }
    const std::string& login_id() const { return login_id_; }

    // Login: the login dict's value. Releases the interpreter lock for the exchange.
    utils::json::Json connect();
    // Logout.
    void close();

private:
    VeltaVoxClient() = default;
    std::string base_url_;
    std::string login_id_;
    Secret passwd_;
    std::optional<records::User> user_;
    std::shared_ptr<http::HttpClient> http_;
};

}  // namespace vv::client
