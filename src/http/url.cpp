#include "http/url.hpp"

#include <vector>

#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace vv::http {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool in_query_set(unsigned char c) {
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

template <class Pred>
void append_encoded(std::string& out, std::string_view s, Pred in_set) {
    size_t run = 0;  // start of the bytes kept as they are, appended at once
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!in_set(c)) continue;
        out.append(s, run, i - run);
        out += '%';
        utils::digest::append_hex_upper(out, &c, 1);
        run = i + 1;
    }
    out.append(s, run, std::string_view::npos);
}

// The first position at or after `from` whose byte is one of `set` (a few
// bytes), else npos: a plain loop, where find_first_of calls memchr per byte.
size_t first_of(std::string_view s, size_t from, std::string_view set) {
    for (size_t i = from; i < s.size(); ++i)
        for (char c : set)
            if (s[i] == c) return i;
    return std::string_view::npos;
}

// One dot of a path segment: "." or "%2e" (any letter case).
size_t dot_at(std::string_view seg, size_t i) {
    if (i < seg.size() && seg[i] == '.') return 1;
    if (i + 3 <= seg.size() && seg[i] == '%' && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) return 3;
    return 0;
}
bool is_single_dot(std::string_view seg) {
    size_t n = dot_at(seg, 0);
    return n != 0 && n == seg.size();
}
bool is_double_dot(std::string_view seg) {
    size_t n = dot_at(seg, 0);
    if (n == 0) return false;
    size_t m = dot_at(seg, n);
    return m != 0 && n + m == seg.size();
}

// The input without its leading and trailing C0 controls and spaces, and
// without the tabs and newlines inside.
std::string without_controls(std::string_view input) {
    size_t b = 0, e = input.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(input[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(input[e - 1]))) --e;
    const std::string_view trimmed = input.substr(b, e - b);
    if (first_of(trimmed, 0, "\t\n\r") == std::string_view::npos) return std::string(trimmed);
    std::string s;
    s.reserve(trimmed.size());
    for (char c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    return s;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme: the text before the first ":" (`colon`), a letter followed by
// letters, digits, "+", "-" or "."; lower-cased, and only http or https.
std::string scheme_of(std::string_view s, size_t colon) {
    bool scheme_ok = colon != std::string_view::npos && colon > 0 && is_ascii_letter(s[0]);
    for (size_t i = 1; scheme_ok && i < colon; ++i) {
        char c = s[i];
        scheme_ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (!scheme_ok) throw UrlError("builder error: relative URL without a base");
    std::string scheme = utils::text::ascii_lower(s.substr(0, colon));
    if (scheme != "http" && scheme != "https") throw UrlError("builder error: URL scheme is not allowed");
    return scheme;
}

struct HostAndPort {
    std::string_view host;  // an IPv6 address keeps its brackets
    std::string_view port;  // the text after the ":", empty without one
};

HostAndPort split_host_and_port(std::string_view host_port) {
    if (!host_port.empty() && host_port[0] == '[') {
        size_t close = host_port.find(']');
        if (close == std::string_view::npos) throw UrlError("builder error: invalid IPv6 address");
        std::string_view rest = host_port.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') throw UrlError("builder error: invalid port number");
        return {host_port.substr(0, close + 1), rest.empty() ? rest : rest.substr(1)};
    }
    size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return {host_port, {}};
    return {host_port.substr(0, colon), host_port.substr(colon + 1)};
}

// A lower-cased host: not empty, and without the bytes a domain may not hold
// (an IPv6 address in brackets keeps its ":").
void check_host(const std::string& host) {
    if (host.empty()) throw UrlError("builder error: empty host");
    for (unsigned char c : host)
        if (c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
            c == '\\' || c == '^' || c == '|' || c == 0x7F || c >= 0x80)
            if (!(host[0] == '[' && c == ':')) throw UrlError("builder error: invalid domain character");
}

// The port written after the host (decimal digits, at most 65535), or
// `default_port` when none is written.
int port_number(std::string_view text, int default_port) {
    if (text.empty()) return default_port;
    long p = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UrlError("builder error: invalid port number");
        p = p * 10 + (c - '0');
        if (p > 65535) throw UrlError("builder error: invalid port number");
    }
    return static_cast<int>(p);
}

struct Authority {
    std::string userinfo;  // encoded, without its "@"; empty without one
    std::string host;      // lower-cased
    int port = 0;          // the effective port
};

// "userinfo@host:port", the user info and the port optional.
Authority read_authority(std::string_view authority, int default_port) {
    Authority out;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // User name and password split at the first ":", each encoded; an
        // empty password loses its ":", empty user info goes altogether.
        const std::string_view info = authority.substr(0, at);
        const size_t colon = info.find(':');
        std::string password;
        append_encoded(out.userinfo, info.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos) append_encoded(password, info.substr(colon + 1), in_userinfo_set);
        if (!password.empty()) out.userinfo.append(":").append(password);
        authority.remove_prefix(at + 1);
    }
    const HostAndPort parts = split_host_and_port(authority);
    out.host = utils::text::ascii_lower(parts.host);
    check_host(out.host);
    out.port = port_number(parts.port, default_port);
    return out;
}

// The path: segments split at "/" or "\", dot segments (also percent-encoded)
// resolved, the others encoded; "/" for an empty path.
void append_path(std::string& out, std::string_view path) {
    // The resolved path, each segment after its "/" (an encoded segment holds
    // no "/", so the last one starts at the last "/").
    std::string segments;
    if (!path.empty()) {
        size_t pos = 1;  // skip the leading separator
        for (;;) {
            size_t next = first_of(path, pos, "/\\");
            std::string_view seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            bool last = next == std::string::npos;
            if (is_double_dot(seg)) {
                if (!segments.empty()) segments.resize(segments.rfind('/'));
                if (last) segments += '/';
            } else if (is_single_dot(seg)) {
                if (last) segments += '/';
            } else {
                segments += '/';
                append_encoded(segments, seg, in_path_set);
            }
            if (last) break;
            pos = next + 1;
        }
    }
    out.append(segments.empty() ? std::string_view("/") : std::string_view(segments));
}

// `rest` is what follows the path: "?query#fragment", "?query", "#fragment"
// or nothing. The query is encoded; the fragment is dropped.
void append_query(std::string& out, std::string_view rest) {
    if (rest.empty() || rest[0] != '?') return;
    const size_t hash = rest.find('#');
    out += '?';
    append_encoded(out, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   in_special_query_set);
}

}  // namespace

Url normalize_url(std::string_view input) {
    const std::string s = without_controls(input);
    const std::string_view view(s);
    const size_t colon = view.find(':');
    Url url;
    url.scheme = scheme_of(view, colon);
    const int default_port = url.scheme == "https" ? 443 : 80;

    // The authority runs from after the slashes that follow the scheme to the
    // path, query or fragment; the path to the query or fragment.
    size_t auth_begin = colon + 1;
    while (auth_begin < view.size() && (view[auth_begin] == '/' || view[auth_begin] == '\\')) ++auth_begin;
    size_t auth_end = first_of(view, auth_begin, "/\\?#");
    if (auth_end == std::string_view::npos) auth_end = view.size();
    size_t path_end = first_of(view, auth_end, "?#");
    if (path_end == std::string_view::npos) path_end = view.size();

    Authority authority = read_authority(view.substr(auth_begin, auth_end - auth_begin), default_port);
    url.userinfo = std::move(authority.userinfo);
    url.host = std::move(authority.host);
    url.port = authority.port;

    std::string out;
    out.reserve(s.size() + 8);
    out.append(url.scheme).append("://").append(url.userinfo);
    if (!url.userinfo.empty()) out += '@';
    out.append(url.host);
    if (url.port != default_port) out.append(":").append(std::to_string(url.port));
    append_path(out, view.substr(auth_end, path_end - auth_end));
    append_query(out, view.substr(path_end));
    url.text = std::move(out);
    return url;
}

std::string encode_query_value(std::string_view value) {
    return [&] {
        std::string out;
        append_encoded(out, value, [](unsigned char c) {
            bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '.' || c == '_' || c == '~';
            return !unreserved;
        });
        return out;
    }();
}

}  // namespace vv::http
