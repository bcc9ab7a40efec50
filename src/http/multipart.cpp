/*
 * Builds a multipart/form-data body as an ordered list of segments and hands it out through the
 * BodySource interface. Each added part becomes a head, its content and a line break, inserted
 * before the closing delimiter that the constructor puts in first. read() walks the list with
 * segment_ and offset_, so add parts before reading starts: an insertion shifts the segments but
 * not that position. File contents and streams are only referenced, while framing and text values
 * are held by the form.
 */
#include "http/multipart.hpp"

#include <cstring>
#include <stdexcept>

#include "utils/digest.hpp"
#include "utils/random.hpp"

namespace vv::http {

namespace {
const std::string_view kCrlf = "\r\n";
}

// Eight bytes give 16 hex digits, so the result has 4 * 16 + 3 = 67 characters, within the 70 that
// multipart allows for a boundary.
std::string new_boundary() {
    unsigned char words[4][8];
    utils::random::os_random_bytes(words, sizeof words);
    std::string out;
    out.reserve(4 * 17);
    for (int i = 0; i < 4; ++i) {
        if (i) out += '-';
        utils::digest::append_hex_lower(out, words[i], sizeof words[i]);
    }
    return out;
}

std::string quote_disposition_value(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

// For "a/b/./" the scan drops the empty end, then ".", and returns "b". For "./" it reaches the
// leading "." and falls back to "upload.bin".
std::string upload_file_name(std::string_view path) {
    // Components from the end: empty ones (repeated or trailing "/") and "."
    // are skipped, except a leading "." which names the current directory.
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = path.substr(begin, end - begin);
        bool leading = begin == 0;
        if (part.empty() || (part == "." && !leading)) {
            if (slash == std::string_view::npos) break;
            end = slash;
            continue;
        }
        if (part == "." || part == "..") break;
        return std::string(part);
    }
    return "upload.bin";
}

MultipartForm::MultipartForm() : MultipartForm(new_boundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {
    add_text_segment("--" + boundary_ + "--\r\n");
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// The first call, from the constructor, finds no segments and inserts at the end; later calls
// insert one place before it.
void MultipartForm::add_text_segment(std::string text) {
    Segment s;
    s.text = std::move(text);
    s.is_text = true;
    // Keep the closing delimiter last.
    segments_.insert(segments_.end() - (segments_.empty() ? 0 : 1), std::move(s));
}

void MultipartForm::add_head(std::string_view name, std::optional<std::string_view> file_name) {
    std::string head =
        "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quote_disposition_value(name) + "\"";
    if (file_name) {
        head += "; filename=\"" + quote_disposition_value(*file_name) + "\"\r\nContent-Type: application/octet-stream";
    }
    head += "\r\n\r\n";
    add_text_segment(std::move(head));
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
    add_head(name, std::nullopt);
    // The line break after the value belongs to the next delimiter, which starts with "--" and
    // must begin a line.
    add_text_segment(std::string(value) + std::string(kCrlf));
}

void MultipartForm::add_file(std::string_view name, std::string_view content, std::string_view file_name) {
    add_head(name, file_name);
    Segment s;
    s.content = content;
    segments_.insert(segments_.end() - 1, std::move(s));
    add_text_segment(std::string(kCrlf));
}

void MultipartForm::add_file_stream(std::string_view name, BodySource& stream, std::string_view file_name) {
    add_head(name, file_name);
    Segment s;
    s.stream = &stream;
    segments_.insert(segments_.end() - 1, std::move(s));
    add_text_segment(std::string(kCrlf));
}

size_t MultipartForm::read(char* buf, size_t n) {
    started_ = true;
    size_t done = 0;
    while (done < n && segment_ < segments_.size()) {
        Segment& s = segments_[segment_];
        if (s.stream) {
            size_t got = s.stream->read(buf + done, n - done);
            // Zero means the stream has ended, not that the buffer is full, since n - done is
            // above zero here.
            if (got == 0) {
                ++segment_;
                continue;
            }
            done += got;
            continue;
        }
        std::string_view bytes = s.bytes();
        size_t take = std::min(n - done, bytes.size() - offset_);
        std::memcpy(buf + done, bytes.data() + offset_, take);
        done += take;
        offset_ += take;
        // An empty content also ends here at once, with nothing taken, so the loop cannot stall on
        // it.
        if (offset_ == bytes.size()) {
            ++segment_;
            offset_ = 0;
        }
    }
    return done;
}

std::optional<uint64_t> MultipartForm::size() const {
    uint64_t total = 0;
    for (const Segment& s : segments_) {
        // One stream makes the whole length unknown, even if that stream knows its own size.
        if (s.stream) return std::nullopt;
        total += s.bytes().size();
    }
    return total;
}

bool MultipartForm::rewind() {
    // Before any read the streams are untouched, so a rewind succeeds even with them. Afterwards
    // one stream is enough to refuse, and the position stays as it was.
    if (started_) {
        for (const Segment& s : segments_)
            if (s.stream) return false;
    }
    segment_ = 0;
    offset_ = 0;
    started_ = false;
    return true;
}

}  // namespace vv::http
