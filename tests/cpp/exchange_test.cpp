// The error of a failed answer made from the answer itself: the text it
// would have from its decoded body, held in the body's own block where the
// body is its own text and the whole message.
#include "client/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vv::client::Answer;
using vv::client::status_error;

// Begins with its own punctuation because it is joined directly to the message, whether or not
// that ends with body text.
constexpr const char* kHint =
    ". Hint: call client.get_my_permissions(dataset_id=...) or has_permission('dataset.write', dataset_id=...).";
constexpr const char* kBusy = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)";

// Builds each error twice, from the whole answer and from its status and decoded text. Both must
// read the same; only the first is asked where its message lies.
TEST(StatusError, AnAnswerReadsAsItsText) {
    struct Case {
        const char* name;
        long status;
        const char* content_type;  // none when null
        std::string body;
        std::string shown;
        // True where the body's bytes appear unchanged in the message, even with a status line
        // before them or a hint after them.
        bool held;  // the message lies in the body's block
    };
    // A message is not held when its text had to be made anew: taken from "detail", repaired as
    // UTF-8 or converted from Latin-1. Plain ASCII under Latin-1 decodes to the same bytes and so
    // is held. The octal \377 and the split literal keep the letter b from being read as another
    // hex digit. The NUL row's length of 35 is 32 bytes of prefix plus the 3 of the body.
    const std::vector<Case> cases = {
        {"plain text", 404, nullptr, "no route", "ValueError: HTTP 404 Not Found: no route", true},
        {"empty body", 401, nullptr, "", "PermissionError: HTTP 401 Unauthorized", true},
        {"hint after a 403", 403, nullptr, "no", std::string("PermissionError: HTTP 403 Forbidden: no") + kHint, true},
        {"busy after a 429", 429, nullptr, "wait",
         std::string("RuntimeError: HTTP 429 Too Many Requests: wait") + kBusy, true},
        {"hint after an empty 403", 403, nullptr, "", std::string("PermissionError: HTTP 403 Forbidden") + kHint, true},
        {"conflict", 409, nullptr, "taken", "RuntimeError: HTTP 409 Conflict: taken", true},
        {"detail of an object", 404, "application/json", " \n{\"detail\": \"gone\"}",
         "ValueError: HTTP 404 Not Found: gone", false},
        {"detail that is JSON text", 400, nullptr, R"({"detail": "{\"detail\": 1}"})",
         R"(ValueError: HTTP 400 Bad Request: {"detail": 1})", false},
        {"detail that is a list", 422, nullptr, R"({"detail": [1, "a"]})",
         R"(ValueError: HTTP 422 Unprocessable Entity: [1,"a"])", false},
        {"empty detail", 400, nullptr, R"({"detail": ""})", "ValueError: HTTP 400 Bad Request", false},
        {"object without detail", 500, nullptr, R"({"other": 1})",
         R"(ValueError: HTTP 500 Internal Server Error: {"other": 1})", true},
        {"object that is not JSON", 500, nullptr, "{detail", "ValueError: HTTP 500 Internal Server Error: {detail",
         true},
        {"JSON string", 500, nullptr, "\"quoted\"", "ValueError: HTTP 500 Internal Server Error: \"quoted\"", true},
        {"NUL byte", 404, nullptr, std::string("a\0b", 3), std::string("ValueError: HTTP 404 Not Found: a\0b", 35),
         true},
        {"UTF-8 text", 404, "text/plain; charset=utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80",
         "ValueError: HTTP 404 Not Found: caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"malformed UTF-8 replaced", 404, nullptr, "a\377b",
         std::string("ValueError: HTTP 404 Not Found: a\xEF\xBF\xBD") + "b", false},
        {"Latin-1", 404, "text/plain; charset=ISO-8859-1", "caf\xE9", "ValueError: HTTP 404 Not Found: caf\xC3\xA9",
         false},
        {"ASCII under Latin-1", 404, "text/plain; charset=latin1", "plain", "ValueError: HTTP 404 Not Found: plain",
         true},
    };
    for (const Case& c : cases) {
        vv::http::Headers headers;
        if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
        const vv::Error e = status_error(Answer(c.status, c.body, headers));
        EXPECT_EQ(e.displayed(), c.shown) << c.name;
        EXPECT_EQ(e.held() != nullptr, c.held) << c.name;
        // Both sides are compared as C strings, so in the NUL row this stops at the NUL; the bytes
        // after it are covered by the check of displayed().
        EXPECT_STREQ(e.what(), std::string(e.message()).c_str()) << c.name;
        EXPECT_EQ(status_error(c.status, vv::http::decode_text(headers, c.body)).displayed(), c.shown) << c.name;
    }
}

// The part that did arrive is dropped, and neither "partial" nor the reason for the break shows in
// the message.
TEST(StatusError, ABodyThatBrokeOffIsAnEmptyText) {
    Answer answer(404, "partial");
    answer.set_broken("connection reset");
    EXPECT_EQ(status_error(std::move(answer)).displayed(), "ValueError: HTTP 404 Not Found");
}

// What the one reader of a held message gives back is gone from the front of
// the text of every copy of the error; what() ends with the text.
TEST(StatusError, AHeldMessageIsGivenBackFromTheFront) {
    const size_t kMiB = size_t{1} << 20;
    // These 20 bytes belong to the held text, so give_back counts them ahead of the body. The
    // "ValueError: " prefix comes from displayed() and is not part of message().
    const std::string head = "HTTP 404 Not Found: ";
    const vv::Error e = status_error(Answer(404, std::string(3 * kMiB, 'x') + "end"));
    ASSERT_NE(e.held(), nullptr);
    // Copied before anything is given back: the copy must see the changes made through e, as both
    // refer to one held text.
    const vv::Error copy = e;
    EXPECT_EQ(copy.message(), head + std::string(3 * kMiB, 'x') + "end");
    // Gives back the 20 bytes of the head and the first MiB of the body. Of 3 MiB + 3 body bytes,
    // 2 MiB + 3 remain, the last three being "end".
    e.held()->give_back(head.size() + kMiB);
    EXPECT_EQ(copy.message(), std::string(2 * kMiB, 'x') + "end");
    EXPECT_EQ(std::string(copy.what()).size(), 2 * kMiB + 3);
    // Gives back exactly what is left; the text is then empty and what() still returns a valid
    // empty string.
    e.held()->give_back(2 * kMiB + 3);
    EXPECT_EQ(copy.message(), "");
    EXPECT_STREQ(copy.what(), "");
}

}  // namespace
