// The Python face of VeltaVoxClient: construction, session accessors, login
// and logout, make_request. Other areas add their methods through hooks.
#include "client/client_methods.hpp"

#include "py/json.hpp"
#include "py/convert.hpp"

namespace vv::py {
// The password goes straight from the Python str into a wiped buffer.
template <>
struct FromPython<client::Secret> {
    // The UTF-8 pointer belongs to the Python str, so the Secret is built from it while that
    // object is still alive. The explicit length keeps embedded NUL bytes. A str that has no UTF-8
    // form, such as one with a lone surrogate, gives a null pointer with the Python error already
    // set, which ErrorAlreadySet passes on.
    static client::Secret get(PyObject* o) {
        if (!PyUnicode_Check(o)) throw_cannot_convert(o, "str");
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(o, &n);
        if (!u) throw ErrorAlreadySet{};
        return client::Secret(std::string_view(u, static_cast<size_t>(n)));
    }
};
}  // namespace vv::py

using vv::client::VeltaVoxClient;
using vv::py::Borrow;

namespace vv::client {

py::Ref answer_to_python(const Answer& answer) {
    // A body that broke off is reported as such before any parsing, since its partial text would
    // otherwise show up as a misleading JSON error. Parse errors take the same body_error() route,
    // so both kinds reach the caller in the request's own wording.
    if (answer.broken()) throw answer.body_error(*answer.broken());
    try {
        return py::from_json_text(answer.body());
    } catch (const utils::json::ParseError& e) {
        throw answer.body_error(e.what());
    }
}

namespace {

// A method name upper-cased with the Unicode case mapping (str.upper).
std::string upper_method(std::string_view method) {
    // ASCII text upper-cases as str.upper would; anything else goes through it.
    bool ascii = true;
    // The unsigned type is what makes this test work: where plain char is signed, bytes from 0x80
    // up are negative and would pass as ASCII.
    for (unsigned char c : method) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(method);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // The Unicode case mapping, through Python's str.upper.
    py::Ref m = py::str(method);
    // Non-ASCII letters can map to ASCII ones or change the length: "poſt" with a long s becomes
    // "POST" and is accepted, while "ß" becomes "SS".
    py::Ref up = py::Ref::check(PyObject_CallMethod(m.borrowed(), "upper", nullptr));
    return py::to_string(up.borrowed());
}

// make_request: one JSON request with the caller's token (none without one),
// its answer as a Python object.
py::Ref make_request(VeltaVoxClient& client, std::string_view method, std::string_view endpoint,
                     const std::optional<std::string>& body, const std::optional<std::string>& token) {
    std::string m = upper_method(method);
    // The check runs on the upper-cased name and before anything is sent: "get" passes as "GET",
    // while "head" fails with "Unsupported HTTP method: HEAD". The name is moved into the request
    // afterwards, so it must not be read below.
    if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE")
        throw value_error("Unsupported HTTP method: " + m);
    ServiceRequest request = ServiceRequest::make(std::move(m), std::string(endpoint));
    // The token comes from the argument; this function does not consult the client's session. A
    // caller who wants the session's token passes get_token().
    request.token(token);
    // The body is JSON text that the caller has already serialised. None sends no body, which
    // differs from passing the text "null".
    if (body) request.json(*body);
    return answer_to_python(client.call(request));
}

}  // namespace

}  // namespace vv::client

void vv::py::ClassDef<VeltaVoxClient>::define(vv::py::ClassBuilder<VeltaVoxClient>& c) {
    const char* sig = "(base_url, login_id, passwd)";
    c.doc(sig,
          "HTTP client for authentication and API calls to the Velta-Vox framework.\n"
          "\n"
          "Example:\n"
          "    client = VeltaVoxClient(\"https://velta.example.com\", \"me@example.com\", \"secret\")\n"
          "    info = client.connect()\n"
          "    token = info[\"token\"]\n"
          "    datasets = client.make_request(\"GET\", \"/data-micro-services/v2/datasets/filter\", None, token)\n");
    // The arguments arrive by value and are moved on, so the password ends up in the client
    // without a further copy being made here.
    c.constructor(sig, [](std::string base_url, std::string login_id, vv::client::Secret passwd) {
        return VeltaVoxClient(std::move(base_url), std::move(login_id), std::move(passwd));
    });

    // Python receives None both before login and after a successful close(), as well as for a
    // session that has no token.
    c.method("get_token", "get_token($self)", "Get the current authentication token.",
             [](const VeltaVoxClient& self) -> std::optional<std::string> {
                 const auto& s = self.session();
                 return s ? s->token : std::nullopt;
             });
    // This looks at local state alone and makes no exchange, so a token that the server no longer
    // accepts still counts until close() resets the session.
    c.method("is_authenticated", "is_authenticated($self)", "Return `True` if the client has a valid session token.",
             [](const VeltaVoxClient& self) { return self.session() && self.session()->token.has_value(); });
    c.method("get_base_url", "get_base_url($self)", "Get the current base URL.",
             [](const VeltaVoxClient& self) { return self.base_url(); });
    // Changing the URL keeps the session: later calls send the same token to the new address.
    c.method<Borrow::Exclusive>(
        "set_base_url", "set_base_url($self, new_url)", "Set a new base URL.",
        [](VeltaVoxClient& self, std::string new_url) { self.set_base_url(std::move(new_url)); });

    // connect() replaces the session and clears the password, and its exchange gives up the
    // interpreter lock, so other Python threads can run in the middle of it. The exclusive borrow
    // marks it as a call that changes the object.
    c.method<Borrow::Exclusive>("connect", "connect($self)",
                                "Authenticate with the server and return user info with token.\n"
                                "\n"
                                "Example:\n"
                                "    info = client.connect()\n"
                                "    print(info[\"token\"])\n",
                                [](VeltaVoxClient& self) { return py::from_json(self.connect()); });
    c.method<Borrow::Exclusive>("close", "close($self)",
                                "Close the current session and logout.\n"
                                "\n"
                                "Clears the stored authentication state, so that `is_authenticated()` returns False\n"
                                "afterwards; the token is also invalidated on the server.",
                                [](VeltaVoxClient& self) { self.close(); });
    // If connect() throws, the with block is never entered and Python does not call __exit__.
    c.method<Borrow::Exclusive>("__enter__", "__enter__($self)",
                                "Context manager entry \u2014 automatically connects.\n"
                                "\n"
                                "Example:\n"
                                "    with VeltaVoxClient(url, login_id, passwd) as client:\n"
                                "        client.get_user_profile()\n",
                                [](py::This<VeltaVoxClient> self) {
                                    self.value.connect();
                                    // Returns a new reference to the same Python object, so the
                                    // name after "as" is the client itself; the login dict is
                                    // dropped.
                                    return py::Ref::borrow(self.object);
                                });
    c.method<Borrow::Exclusive>("__exit__", "__exit__($self, _exc_type, _exc_val, _exc_tb)",
                                "Context manager exit \u2014 automatically closes the session.",
                                [](VeltaVoxClient& self, py::Ref, py::Ref, py::Ref) {
                                    try {
                                        // close() also throws when the block has already logged
                                        // out, because no session is left. That error is dropped
                                        // below, so an early close() inside the block is harmless.
                                        self.close();
                                    } catch (const Interrupted&) {
                                        // An interrupt has to reach the caller, so it is rethrown
                                        // ahead of the handlers that drop errors.
                                        throw;
                                    } catch (const ErrorAlreadySet&) {
                                        // The Python error indicator is still set here, and
                                        // returning a normal result with it set would make Python
                                        // raise SystemError.
                                        PyErr_Clear();
                                    } catch (const Error&) {
                                    }
                                    // False tells Python not to suppress an exception raised in
                                    // the with block. With logout errors dropped above, that
                                    // original exception is the one the user sees.
                                    return false;
                                });

    // No exclusive borrow is asked for, although the reference is not const: call() is non-const
    // in the interface, but the client's version only reads its members.
    c.method(
        "make_request", "make_request($self, method, endpoint, data, token)",
        "Make HTTP request with optional authentication.\n"
        "\n"
        "Examples:\n"
        "    client.make_request(\"GET\", \"/user-micro-services/v2/users/me\", None, client.get_token())\n"
        "    client.make_request(\"POST\", \"/data-micro-services/v2/datasets\", json.dumps(body), "
        "client.get_token())\n",
        [](VeltaVoxClient& self, std::string method, std::string endpoint, std::optional<std::string> data,
           std::optional<std::string> token) { return vv::client::make_request(self, method, endpoint, data, token); });

    // The same builder is passed on, so the service methods land on this one Python class.
    vv::registration::define_service_methods(c);
}
