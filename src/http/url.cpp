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

}  // namespace

Url normalize_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines inside too.
    size_t b = 0, e = input.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(input[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(input[e - 1]))) --e;
    const std::string_view trimmed = input.substr(b, e - b);
    std::string s;
    if (first_of(trimmed, 0, "\t\n\r") == std::string_view::npos) {
        s.assign(trimmed);
    } else {
        s.reserve(trimmed.size());
        for (char c : trimmed)
            if (c != '\t' && c != '\n' && c != '\r') s += c;
    }

    size_t colon = s.find(':');
    bool scheme_ok =
        colon != std::string::npos && colon > 0 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
    for (size_t i = 1; scheme_ok && i < colon; ++i) {
        char c = s[i];
        scheme_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    }
    if (!scheme_ok) throw UrlError("builder error: relative URL without a base");
    Url url;
    url.scheme = utils::text::ascii_lower(s.substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https") throw UrlError("builder error: URL scheme is not allowed");

    size_t i = colon + 1;
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    size_t auth_end = first_of(s, i, "/\\?#");
    if (auth_end == std::string::npos) auth_end = s.size();
    std::string authority = s.substr(i, auth_end - i);

    std::string userinfo;
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
        append_encoded(userinfo, std::string_view(authority).substr(0, at), in_userinfo_set);
        userinfo += '@';
        authority = authority.substr(at + 1);
    }
    std::string host_port = authority;
    std::string port_text;
    if (!host_port.empty() && host_port[0] == '[') {
        size_t close = host_port.find(']');
        if (close == std::string::npos) throw UrlError("builder error: invalid IPv6 address");
        url.host = utils::text::ascii_lower(host_port.substr(0, close + 1));
        std::string rest = host_port.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw UrlError("builder error: invalid port number");
            port_text = rest.substr(1);
        }
    } else {
        size_t pc = host_port.rfind(':');
        url.host = utils::text::ascii_lower(host_port.substr(0, pc));
        if (pc != std::string::npos) port_text = host_port.substr(pc + 1);
    }
    if (url.host.empty()) throw UrlError("builder error: empty host");
    for (unsigned char c : url.host)
        if (c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
            c == '\\' || c == '^' || c == '|' || c == 0x7F || c >= 0x80)
            if (!(url.host[0] == '[' && c == ':')) throw UrlError("builder error: invalid domain character");
    int default_port = url.scheme == "https" ? 443 : 80;
    url.port = default_port;
    if (!port_text.empty()) {
        long p = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') throw UrlError("builder error: invalid port number");
            p = p * 10 + (c - '0');
            if (p > 65535) throw UrlError("builder error: invalid port number");
        }
        url.port = static_cast<int>(p);
    }

    // Path: segments split at '/' or '\', dot segments resolved, encoded.
    size_t path_end = first_of(s, auth_end, "?#");
    if (path_end == std::string::npos) path_end = s.size();
    // The resolved path, each segment after its "/" (an encoded segment holds
    // no "/", so the last one starts at the last "/").
    std::string segments;
    std::string_view path = std::string_view(s).substr(auth_end, path_end - auth_end);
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
    std::string out;
    out.reserve(s.size() + 8);
    out.append(url.scheme).append("://").append(userinfo).append(url.host);
    if (url.port != default_port) out.append(":").append(std::to_string(url.port));
    out.append(segments.empty() ? std::string_view("/") : std::string_view(segments));
    if (path_end < s.size() && s[path_end] == '?') {
        size_t q_end = s.find('#', path_end);
        if (q_end == std::string::npos) q_end = s.size();
        out += '?';
        append_encoded(out, std::string_view(s).substr(path_end + 1, q_end - path_end - 1), in_special_query_set);
    }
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
