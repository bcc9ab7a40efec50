// An ApiClient without a session: the exchange engine over a base URL and an
// HTTP client, for callers that use no client object (the benchmark
// verification). A request that asks for the session token fails with
// PermissionError "Not authenticated. Call connect() first.".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/api_client.hpp"

namespace vv::client {

class AnonymousClient final : public ApiClient {
public:
    AnonymousClient(std::string base_url, std::shared_ptr<http::HttpClient> http)
        : base_url_(std::move(base_url)), http_(std::move(http)) {}

    Answer call(const ServiceRequest& request) override {
        return client::run_exchange(*http_, base_url_, std::nullopt, request);
    }
    const std::optional<records::User>& session() const override { return no_session_; }

private:
    std::string base_url_;
    std::shared_ptr<http::HttpClient> http_;
    std::optional<records::User> no_session_;
};

}  // namespace vv::client
