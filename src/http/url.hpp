// The one URL normaliser: turns a URL built by joining the base URL and a
// path (whose text segments went in unchanged) into what a WHATWG URL parser
// would send. Only http and https URLs are accepted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vv::http {

struct UrlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Url {
    std::string scheme;    // "http" or "https"
    std::string userinfo;  // encoded, without its "@"; empty without one
    std::string host;      // lower-cased; IPv6 keeps its brackets
    int port = 0;          // the effective port
    std::string text;      // the normalised URL, without fragment
};

// Throws UrlError with a description that never names the host or port.
Url normalize_url(std::string_view input);

// Percent-encodes a query value (everything but unreserved characters).
std::string encode_query_value(std::string_view value);

}  // namespace vv::http
