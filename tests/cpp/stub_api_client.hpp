// A transport for layer tests that never touches the network: a logged-in
// session with token "tok" and every operation refused unless the test
// overrides it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"

class StubApiClient : public vv::ApiClient {
public:
    StubApiClient() {
        vv::User user;
        user.token = "tok";
        session_ = user;
    }

    py::Ref make_request(std::string_view, std::string_view, const std::optional<std::string>&,
                         const std::optional<std::string>&) override {
        return unused<py::Ref>();
    }
    std::string fetch_url_bytes(const std::string&) override { return unused<std::string>(); }
    py::Ref submit_dataset_entity_request(std::string_view, std::string_view, std::string_view, std::string_view,
                                          const std::vector<vv::FilePart>&,
                                          const std::optional<std::string>&) override {
        return unused<py::Ref>();
    }
    py::Ref submit_multipart_files(std::string_view, std::string_view, const std::vector<vv::FilePart>&,
                                   const std::optional<std::string>&) override {
        return unused<py::Ref>();
    }
    py::Ref submit_bulk_upload(std::string_view, const std::string&, const std::string&, const vv::http::Headers&,
                               const std::optional<std::string>&, PyObject*) override {
        return unused<py::Ref>();
    }
    std::string download_bytes(std::string_view, const std::optional<std::string>&) override {
        return unused<std::string>();
    }
    py::Ref submit_named_file(std::string_view, std::string_view, std::string_view, const std::string&,
                              std::string_view, const std::optional<std::string>&) override {
        return unused<py::Ref>();
    }
    const std::optional<vv::User>& session() const override { return session_; }
    std::string base_url() const override { return "http://unused"; }
    std::shared_ptr<vv::http::HttpClient> http_client() const override { return nullptr; }
    std::shared_ptr<vv::Runtime> runtime() const override { return nullptr; }

private:
    template <class T>
    static T unused() {
        throw py::runtime_error("not used by this test");
    }
    std::optional<vv::User> session_;
};
