// The fake service of the Python tests (tests/fake_service.py) for C++ tests
// that talk HTTP. It runs in its own process (started with VELTA_PYTHON); its
// routes and request log are reached through its control calls over libcurl,
// independently of the HTTP client under test. The process ends when the
// object goes, or with the test process (its standard input closes).
//
//     FakeServiceProcess& s = FakeServiceProcess::shared();
//     s.reset();
//     s.route("GET", "/x", Json::array({{{"status", 200}, {"json", {{"a", 1}}}}}));
//     ... s.url + "/x" ...
//     Json log = s.requests();   // each entry also has "body" (decoded bytes)
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

class FakeServiceProcess {
public:
    using Json = nlohmann::json;

    FakeServiceProcess() {
        // Requests to 127.0.0.1 must not go through a proxy of the environment.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(name);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = VELTA_PYTHON;
        std::string script = std::string(VELTA_SOURCE_DIR) + "/tests/fake_service.py";
        char* argv[] = {python.data(), script.data(), nullptr};
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the fake service");
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        Json ports = Json::parse(line).at("ports");
        port = ports.at(0).get<int>();
        other_port = ports.at(1).get<int>();
        url = "http://127.0.0.1:" + std::to_string(port);
        other_url = "http://127.0.0.1:" + std::to_string(other_port);
    }

    ~FakeServiceProcess() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    FakeServiceProcess(const FakeServiceProcess&) = delete;
    FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

    // One process for the whole test program, started on first use.
    static FakeServiceProcess& shared() {
        static FakeServiceProcess service;
        return service;
    }

    // A control call; its JSON answer.
    Json call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
        CURL* h = curl_easy_init();
        std::string answer, text = body ? body->dump() : std::string();
        std::string target = url + path;
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        if (body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        }
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK) throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(rc));
        return Json::parse(answer);
    }

    void reset() { call("POST", "/__control/reset", Json::object()); }

    // Scripts the answers to METHOD PATH (see fake_service.py); `options`
    // adds route keys such as "query", "prefix" or "discard_body".
    void route(const std::string& method, const std::string& path, Json responses, Json options = Json::object()) {
        options["method"] = method;
        options["path"] = path;
        options["responses"] = std::move(responses);
        call("POST", "/__control/route", options);
    }

    // The request log; every entry gets "body", its body bytes decoded.
    Json requests() {
        Json log = call("GET", "/__control/requests");
        for (Json& r : log) r["body"] = base64_decode(r.at("body_b64").get<std::string>());
        return log;
    }

    // The request's headers as (name, value) pairs, in the order sent.
    static std::vector<std::pair<std::string, std::string>> headers(const Json& request) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Json& h : request.at("headers")) out.emplace_back(h.at(0), h.at(1));
        return out;
    }

    // The first header of that name (any letter case).
    static std::optional<std::string> header(const Json& request, std::string_view name) {
        for (auto& [k, v] : headers(request))
            if (lower(k) == lower(name)) return v;
        return std::nullopt;
    }

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }

    static std::string base64_decode(std::string_view text) {
        std::string out;
        uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
            if (v < 0) continue;
            bits = (bits << 6) | static_cast<uint32_t>(v);
            if ((count += 6) >= 8) {
                count -= 8;
                out += static_cast<char>((bits >> count) & 0xFF);
            }
        }
        return out;
    }

    int port = 0;
    int other_port = 0;
    std::string url;
    std::string other_url;

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
};
