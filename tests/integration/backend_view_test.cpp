// What an app's backend sees of a browser's request through the built
// gateway, and what passes back untouched, as the manifest reference tells
// app authors: the path in each path mode (app-base paths included), the
// cookies, the backend's own redirects and cookies, and the 502 of an
// https backend.
#include <mutex>

#include "support/gateway_harness.hpp"

namespace {

using namespace gatewaytest;

// A backend that records each request head and answers `answer`.
class RecordingBackend {
  public:
    explicit RecordingBackend(std::string answer)
        : server_([this, answer = std::move(answer)](const std::string& head) {
              std::lock_guard lock(mutex_);
              heads_.push_back(head);
              return answer;
          }) {}
    int Port() const { return server_.Port(); }
    // The request line of the last request, without " HTTP/1.1".
    std::string LastTarget() {
        std::lock_guard lock(mutex_);
        if (heads_.empty()) return "";
        const auto& h = heads_.back();
        const auto line = h.substr(0, h.find(" HTTP/1.1\r\n"));
        return line.substr(line.find(' ') + 1);
    }
    std::string LastHead() {
        std::lock_guard lock(mutex_);
        return heads_.empty() ? "" : heads_.back();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> heads_;
    TinyServer server_;
};

const std::string kAnswerOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string appBaseManifest(const std::string& id, int port, const std::string& extra) {
    return R"({"schemaVersion": 1, "id": ")" + id + R"(", "name": "App",
      "staticRoot": "/nonexistent/static",
      "desktop": {"mode": "module", "entry": "index.html"},
      "window": {"width": 1, "height": 1},
      "backend": {"type": "http", "defaultPort": )" +
           std::to_string(port) + R"(, "proxyMode": "app-base")" + extra + "}}";
}

class BackendView : public ::testing::Test {
  protected:
    void start(const std::string& answer) {
        backend_.emplace(answer);
        tmp_.Write("apps.d/full.json", appBaseManifest("full", backend_->Port(), ""));
        tmp_.Write("apps.d/strip.json", appBaseManifest("strip", backend_->Port(),
                                                        R"(, "pathMode": "strip-public-base")"));
        tmp_.Write("apps.d/secure.json",
                   appBaseManifest("secure", backend_->Port(), R"(, "scheme": "https")"));
        gw_.emplace(tmp_, tmp_.Path("apps.d"));
    }
    Answer get(const std::string& target, std::vector<std::string> fields = {}) {
        fields.insert(fields.begin(), "Cookie: corvanta_openwrt_sid=valid");
        return gw_->Get(target, fields);
    }

    testsupport::TempDir tmp_;
    std::optional<RecordingBackend> backend_;
    std::optional<Gateway> gw_;
};

TEST_F(BackendView, PathInEachPathMode) {
    start(kAnswerOK);
    struct Case {
        std::string request, backendSees;
    };
    const Case cases[] = {
        {"/apps/full/api/list", "/apps/full/api/list"},
        {"/apps/full/api/list/", "/apps/full/api/list/"},
        {"/apps/full/", "/apps/full/"},
        {"/apps/full/web/", "/apps/full/web/"},
        {"/apps/full/api/a%2Fb", "/apps/full/api/a/b"},
        {"/apps/full/api/list?sort=name&q=a%20b", "/apps/full/api/list?sort=name&q=a%20b"},
        {"/apps/full/api/x/../y//z", "/apps/full/api/y/z"},
        {"/apps/full/api/x/./y/", "/apps/full/api/x/y/"},
        // The app the gate routed to and the path it decided on, whatever
        // the spelling: another app's name ahead of dot segments is gone.
        {"/apps/strip/api/../../full/api/x", "/apps/full/api/x"},
        {"/apps/strip/api/%2e%2e/%2E%2E/full/api/x", "/apps/full/api/x"},
        {"/apps/strip/api/..%2F..%2Ffull/api/x", "/apps/full/api/x"},
        {"/apps/full/api/..%2F..%2Fstrip%2Fapi", "/api"},
        {"/apps/strip/api/list", "/api/list"},
        {"/apps/strip/api/list/", "/api/list"},
        {"/apps/strip/", "/"},
        {"/apps/strip/web/", "/web"},
        {"/apps/strip/api/a%2Fb", "/api/a/b"},
        {"/apps/strip/api/x/../y//z", "/api/y/z"},
        {"/apps/strip/api/list?sort=name&q=a%20b", "/api/list?sort=name&q=a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto a = get(c.request);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(backend_->LastTarget(), c.backendSees);
    }
    // Without the slash the app's base path is the gateway's redirect.
    const auto a = get("/apps/strip");
    EXPECT_EQ(a.status, 307);
    EXPECT_EQ(a.Header("Location"), "/apps/strip/");
}

TEST_F(BackendView, PassesCookiesRedirectsAndTheContentTypeUnchanged) {
    const std::string answer =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/login?next=%2F\r\n"
        "Set-Cookie: sid=1; Domain=127.0.0.1; Path=/\r\n"
        "Set-Cookie: theme=dark; Path=/apps/full/\r\n"
        "Content-Type: application/x-unusual\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\nno";
    start(answer);
    const auto a = get("/apps/full/account", {"Cookie: lang=de"});
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.Header("Location"), "http://127.0.0.1:8080/login?next=%2F");
    std::vector<std::string> cookies;
    for (const auto& [k, v] : a.fields)
        if (text::EqualFoldASCII(k, "Set-Cookie")) cookies.push_back(v);
    EXPECT_EQ(cookies, (std::vector<std::string>{"sid=1; Domain=127.0.0.1; Path=/",
                                                 "theme=dark; Path=/apps/full/"}));
    EXPECT_EQ(a.Header("Content-Type"), "application/x-unusual");
    EXPECT_EQ(a.body, "no");
    // The router session's cookie reaches the backend with the others.
    const auto head = backend_->LastHead();
    EXPECT_NE(head.find("corvanta_openwrt_sid=valid"), std::string::npos) << head;
    EXPECT_NE(head.find("lang=de"), std::string::npos) << head;
}

TEST_F(BackendView, HttpsBackendsAreNotSpoken) {
    start(kAnswerOK);
    const auto a = get("/apps/secure/api/x");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, "plugin backend unavailable: unsupported protocol scheme \"https\"\n");
    EXPECT_EQ(backend_->LastHead(), "");
}

}  // namespace
