// The URL normaliser: what a joined base URL and path become before libcurl
// sees them.
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "http/url.hpp"

namespace {

struct UrlCase {
    const char* input;
    std::string text;  // the normalised URL, or "error: " and the description
    std::string host;
    int port;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizeUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(NormalizeUrl, ResolvesEncodesOrRefuses) {
    const UrlCase& c = GetParam();
    try {
        vv::http::Url url = vv::http::normalize_url(c.input);
        EXPECT_EQ(url.text, c.text);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
    } catch (const vv::http::UrlError& e) {
        EXPECT_EQ("error: " + std::string(e.what()), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeUrl,
    ::testing::Values(
        // Dot segments, written plainly or percent-encoded in either case.
        UrlCase{"http://h/a/./b/../c", "http://h/a/c", "h", 80}, UrlCase{"http://h/a/%2e%2E/b", "http://h/b", "h", 80},
        UrlCase{"http://h/a/b/.%2e", "http://h/a/", "h", 80}, UrlCase{"http://h/a/..", "http://h/", "h", 80},
        UrlCase{"http://h/a/.", "http://h/a/", "h", 80}, UrlCase{"http://h/%2E", "http://h/", "h", 80},
        UrlCase{"http://h/../../a", "http://h/a", "h", 80},
        UrlCase{"http://h/a/.../%2ex", "http://h/a/.../%2ex", "h", 80},
        UrlCase{"http://h\\a\\..\\b", "http://h/b", "h", 80},
        // Empty segments stay; an empty path becomes "/".
        UrlCase{"http://h/a//b", "http://h/a//b", "h", 80}, UrlCase{"http://h", "http://h/", "h", 80},
        // Scheme and host lower-cased, default ports dropped.
        UrlCase{"HTTP://Ex.AMPLE:80/X", "http://ex.ample/X", "ex.ample", 80},
        UrlCase{"https://h:443/x", "https://h/x", "h", 443}, UrlCase{"https://h:8443/x", "https://h:8443/x", "h", 8443},
        UrlCase{"http://[::1]:8080/a", "http://[::1]:8080/a", "[::1]", 8080},
        // Outer spaces and controls go, tabs and newlines inside too.
        UrlCase{"  http://h/a\tb\nc \x01", "http://h/abc", "h", 80},
        // Path and query bytes encoded; the fragment dropped.
        UrlCase{"http://h/a b/\"q\"?x y='1'#frag", "http://h/a%20b/%22q%22?x%20y=%271%27", "h", 80},
        UrlCase{"http://h/\xc3\xa9{}`", "http://h/%C3%A9%7B%7D%60", "h", 80},
        UrlCase{"http://h/%41?%41", "http://h/%41?%41", "h", 80},
        // User info kept, encoded, up to the last "@".
        UrlCase{"http://u w@h/", "http://u%20w@h/", "h", 80}, UrlCase{"http://a@b@H:81", "http://a%40b@h:81/", "h", 81},
        // User name and password split at the first ":"; empty parts dropped.
        UrlCase{"http://u:p@h/", "http://u:p@h/", "h", 80}, UrlCase{"http://u:a:b@h", "http://u:a%3Ab@h/", "h", 80},
        UrlCase{"http://u:@h", "http://u@h/", "h", 80}, UrlCase{"http://:p@h", "http://:p@h/", "h", 80},
        UrlCase{"http://:@h", "http://h/", "h", 80}, UrlCase{"http://@h", "http://h/", "h", 80},
        // Any run of slashes or backslashes after the scheme, or none.
        UrlCase{"http:h/x", "http://h/x", "h", 80}, UrlCase{"https:\\\\/H\\x", "https://h/x", "h", 443},
        // An empty port is the default one; leading zeros go.
        UrlCase{"http://h:/x", "http://h/x", "h", 80}, UrlCase{"http://h:0080/x", "http://h/x", "h", 80},
        UrlCase{"http://[::AB]/x", "http://[::ab]/x", "[::ab]", 80},
        // A query without a path, an empty query, a fragment without a query.
        UrlCase{"http://h?a=1", "http://h/?a=1", "h", 80}, UrlCase{"http://h/p?", "http://h/p?", "h", 80},
        UrlCase{"http://h/p#f?x", "http://h/p", "h", 80}, UrlCase{"http://h/p?a#b#c", "http://h/p?a", "h", 80},
        UrlCase{"http://h/a'b?c'd", "http://h/a'b?c%27d", "h", 80},
        // Refusals.
        UrlCase{"ftp://h/", "error: builder error: URL scheme is not allowed", "", 0},
        UrlCase{"/relative", "error: builder error: relative URL without a base", "", 0},
        UrlCase{"http://h:99999/", "error: builder error: invalid port number", "", 0},
        UrlCase{"http://h:x/", "error: builder error: invalid port number", "", 0},
        UrlCase{"http://[::1/", "error: builder error: invalid IPv6 address", "", 0},
        UrlCase{"http://:80/", "error: builder error: empty host", "", 0},
        UrlCase{"http://h<x/", "error: builder error: invalid domain character", "", 0},
        UrlCase{"http://h\xc3\xa9/", "error: builder error: invalid domain character", "", 0},
        UrlCase{"http://[::1]x/", "error: builder error: invalid port number", "", 0},
        UrlCase{"http://:x/", "error: builder error: empty host", "", 0},
        UrlCase{"http://[::1/x:99999", "error: builder error: invalid IPv6 address", "", 0},
        UrlCase{"1http://h/", "error: builder error: relative URL without a base", "", 0},
        UrlCase{"ht_tp://h/", "error: builder error: relative URL without a base", "", 0},
        UrlCase{"h+t.t-p://h/", "error: builder error: URL scheme is not allowed", "", 0}),
    case_names::printed());

}  // namespace
