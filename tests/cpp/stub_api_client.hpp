// A stub exchange for layer tests: it never touches the network. It holds a
// logged-in session with token "tok", records every request a layer sends
// and plays scripted answers in order (the last one repeating). Answers go
// through the engine's own status rules (client::settle), so a scripted 404
// fails exactly as a real one would; a request that wants the session token
// fails as the real engine does when the session is gone (log_out()).
//
//     StubApiClient api;
//     api.answer(R"({"items": []})").answer(404, R"({"detail": "gone"})");
//     auto out = some_layer_operation(api, ...);
//     EXPECT_EQ(api.requests[0].target, "/data-micro-services/v2/...");
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"

class StubApiClient : public vv::client::ApiClient {
public:
    // What a layer asked for, copied out of its ServiceRequest.
    struct Recorded {
        std::string method;
        std::string target;  // path with query, or the absolute URL
        bool absolute = false;
        std::optional<std::string> token;  // what the real engine would send
        std::optional<std::string> accept;
        std::optional<std::string> content_type;
        vv::http::Headers headers;        // the extra headers
        std::optional<std::string> body;  // an in-memory body
        struct Part {
            vv::client::FormPart::Kind kind;
            std::string name, content, file_name, path;
        };
        std::vector<Part> parts;  // a multipart form
        vv::client::ServiceRequest::Destination destination = vv::client::ServiceRequest::Destination::Memory;
        std::string file;
        bool releases_lock = false;
    };

    // A scripted answer, or a failure thrown instead of answering.
    struct Scripted {
        long status = 200;
        std::string body;
        vv::http::Headers headers;
        std::optional<std::string> broken;  // the body broke off after the head
        std::optional<vv::Error> failure;   // thrown as it is (a transport failure, say)
    };

    StubApiClient() {
        vv::records::User user;
        user.token = "tok";
        session_ = user;
    }

    std::vector<Recorded> requests;

    StubApiClient& answer(std::string body) { return answer(200, std::move(body)); }
    StubApiClient& answer(long status, std::string body, vv::http::Headers headers = {}) {
        script_.push_back({status, std::move(body), std::move(headers), std::nullopt, std::nullopt});
        return *this;
    }
    StubApiClient& answer(Scripted scripted) {
        script_.push_back(std::move(scripted));
        return *this;
    }
    // The request fails with `error` (for a transport failure: the request's
    // own wording is what a real one would show; see transport_failure()).
    StubApiClient& fail(vv::Error error) {
        Scripted s;
        s.failure = std::move(error);
        script_.push_back(std::move(s));
        return *this;
    }
    // The request cannot be sent: the failure in the request's own words.
    StubApiClient& transport_failure(std::string description) {
        Scripted s;
        s.broken = std::move(description);
        s.status = 0;
        script_.push_back(std::move(s));
        return *this;
    }
    void log_out() { session_.reset(); }

    vv::client::Answer call(const vv::client::ServiceRequest& request) override {
        std::optional<std::string> session_token = session_ ? session_->token : std::nullopt;
        Recorded r;
        r.method = request.method();
        r.target = request.target();
        r.absolute = request.is_absolute();
        r.token = vv::client::request_token(request, session_token);  // PermissionError as the engine would
        r.accept = request.accept_value();
        r.content_type =
            request.has_form() ? std::optional<std::string>("multipart/form-data") : request.content_type_value();
        r.headers = request.extra_headers();
        if (auto b = request.body_bytes()) r.body = std::string(*b);
        for (const vv::client::FormPart& p : request.parts())
            r.parts.push_back({p.kind, p.name, std::string(p.content), p.file_name, p.path});
        r.destination = request.destination();
        r.file = request.file().string();
        r.releases_lock = request.releases_lock();
        requests.push_back(std::move(r));

        if (script_.empty())
            throw vv::runtime_error("no answer scripted for " + request.method() + " " + request.target());
        const Scripted& s = script_[std::min(requests.size(), script_.size()) - 1];
        if (s.failure) throw *s.failure;
        if (s.status == 0) throw request.failure_wording().transport(*s.broken);
        vv::client::Answer answer(s.status, s.body, s.headers);
        if (s.broken) answer.set_broken(*s.broken);
        if (request.streams_to_file(s.status)) {
            std::ofstream(request.file(), std::ios::binary) << s.body;
            answer = vv::client::Answer(s.status, std::string(), s.headers);
            if (s.broken) answer.set_broken(*s.broken);
        }
        return vv::client::settle(request, std::move(answer));
    }

    const std::optional<vv::records::User>& session() const override { return session_; }

private:
    std::vector<Scripted> script_;
    std::optional<vv::records::User> session_;
};
