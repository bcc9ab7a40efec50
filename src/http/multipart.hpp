// multipart/form-data bodies written by hand, so that the boundary and every
// byte of the framing are ours. One form serves the in-memory uploads (parts
// whose contents are viewed, not copied; the total length is known) and the
// streamed upload (a file part read from a BodySource; no declared length).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"

namespace vv::http {

// A fresh boundary: four random 64-bit numbers in hexadecimal, joined by "-".
std::string new_boundary();

// A name or file name as written between the double quotes of a
// Content-Disposition parameter: a backslash is doubled, a double quote gets a
// backslash before it, and CR and LF are written "%0D" and "%0A", so no name
// can end the header line or add a header of its own.
std::string quote_disposition_value(std::string_view value);

// The file name a streamed upload gives its file part: the last component
// of the path (trailing "/" and "." components ignored), or "upload.bin" when
// the path has none (it ends in "..", is a root, or is empty).
std::string upload_file_name(std::string_view path);

class MultipartForm final : public BodySource {
public:
    MultipartForm();  // with a fresh boundary
    explicit MultipartForm(std::string boundary);
    MultipartForm(const MultipartForm&) = delete;
    MultipartForm& operator=(const MultipartForm&) = delete;

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=..."
    std::string content_type() const;

    // A text part: no file name, no content type.
    void add_text(std::string_view name, std::string_view value);
    // A file part of content type "application/octet-stream". The content is
    // viewed, not copied: it must outlive the form.
    void add_file(std::string_view name, std::string_view content, std::string_view file_name);
    // A file part whose content is read from `stream` (which must outlive the
    // form) while the body is sent; the form then has no declared length.
    void add_file_stream(std::string_view name, BodySource& stream, std::string_view file_name);

    // BodySource: the parts in the order added, then the closing delimiter.
    size_t read(char* buf, size_t n) override;
    std::optional<uint64_t> size() const override;
    bool rewind() override;

private:
    struct Segment {
        std::string text;              // framing written by the form
        std::string_view content;      // or a part content (not owned)
        BodySource* stream = nullptr;  // or a streamed part content
        bool is_text = false;
        std::string_view bytes() const { return is_text ? std::string_view(text) : content; }
    };
    void add_head(std::string_view name, std::optional<std::string_view> file_name);
    void add_text_segment(std::string text);

    std::string boundary_;
    std::vector<Segment> segments_;  // the closing delimiter is the last one
    size_t segment_ = 0;             // reading position
    size_t offset_ = 0;
    bool started_ = false;
};

}  // namespace vv::http
