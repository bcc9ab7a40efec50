// The transport interface every service layer is written against. Its one
// seam is call(): the client object runs it through the exchange engine, and
// C++ tests put a stub exchange in its place (tests/cpp/stub_api_client.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/exchange.hpp"
#include "records/users_model.hpp"

namespace vv::client {

class ApiClient {
public:
    virtual ~ApiClient() = default;

    // The one exchange: see ServiceRequest and Answer.
    virtual Answer call(const ServiceRequest& request) = 0;

    virtual const std::optional<records::User>& session() const = 0;

    // The session token, or PermissionError "Not authenticated. Call connect() first.".
    std::string require_token() const;
};

}  // namespace vv::client
