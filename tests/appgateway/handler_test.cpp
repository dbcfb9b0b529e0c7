/*
 * Checks the gateway's configuration helpers, its listener setup and its health route. The first
 * tests run tables of inputs through the path, directory-list and descriptor-number functions and
 * compare plain results. The listener tests work on real loopback sockets and a pipe, and compare
 * error texts word for word, so a reworded message fails here. The last test drives a handler with
 * an in-memory request and reads the answer back from a recorder.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "appgateway/handler.hpp"
#include "appgateway/runtime.hpp"
#include "common/http/recorder.hpp"

namespace {

namespace asio = boost::asio;
using namespace appgateway;

// Surrounding whitespace goes first, then the slashes at both ends collapse to one each. Slashes
// inside are kept, so "/a//b/" stays as it is, and input with nothing left gives "/".
TEST(NormalizeBasePath, GivesOneLeadingAndOneTrailingSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"apps", "/apps/"}, {"/apps", "/apps/"}, {"//apps//", "/apps/"}, {"/", "/"},
        {"", "/"},          {"///", "/"},        {"/a//b/", "/a//b/"},   {" \t/apps/ \n", "/apps/"},
        {"a b", "/a b/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBasePath(in), want) << in;
}

// The base carries a trailing slash, yet the path may lack it: "/apps" is in "/apps/". "/appsx" is
// not, because the match must end at a slash. Letter case and doubled slashes count.
TEST(PathInBase, AcceptsTheBaseItselfAndEverythingBelowIt) {
    struct Case {
        std::string path, base;
        bool want;
    };
    const Case cases[] = {
        {"/apps", "/apps/", true},   {"/apps/", "/apps/", true},  {"/apps/x/y", "/apps/", true},
        {"/appsx", "/apps/", false}, {"/Apps/", "/apps/", false}, {"/", "/apps/", false},
        {"/app", "/apps/", false},   {"/anything", "/", true},    {"/", "/", true},

        {"/a//b/c", "/a//b/", true}, {"/a/b/c", "/a//b/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " in " + c.base);
        EXPECT_EQ(pathInBase(c.path, c.base), c.want);
    }
}

TEST(New, FillsInDefaultsForBlankValues) {
    // Blank covers both the empty string and one of only spaces.
    auto h = New("   ", {}, " ", "", nullptr);
    EXPECT_EQ(h.basePath, "/apps/");
    EXPECT_EQ(h.registrationDirs,
              (std::vector<std::string>{"/usr/share/corvanta/apps.d",
                                        "/usr/share/vuzozerezavu/desktop-apps.d"}));
    EXPECT_EQ(h.authCookieName, "corvanta_openwrt_sid");
    EXPECT_EQ(h.authBridge, "/cgi-bin/luci/admin/services/corvanta_auth/auth");
    // The cast shows which concrete validator a null argument leads to. The assertion after it
    // stops the test before a null pointer is read.
    auto ubus = std::dynamic_pointer_cast<const UbusSessionValidator>(h.validator);
    ASSERT_TRUE(ubus);
    EXPECT_EQ(ubus->Binary, "");

    // Given values are kept: directories untrimmed, empty names included.
    auto given = New(" desk ", {" a", ""}, " sid ", " /bridge ", nullptr);
    EXPECT_EQ(given.basePath, "/desk/");
    EXPECT_EQ(given.registrationDirs, (std::vector<std::string>{" a", ""}));
    EXPECT_EQ(given.authCookieName, "sid");
    EXPECT_EQ(given.authBridge, "/bridge");
    // "/" is a real value, not a blank. Since normalizeBasePath("") also gives "/", blankness has
    // to be decided before normalizing, or the "/apps/" default would never apply.
    EXPECT_EQ(New("/", {}, "", "", nullptr).basePath, "/");
}

// One colon makes two pieces, but an empty input makes none rather than one empty piece. Spaces
// stay, in line with New, which keeps directories untrimmed.
TEST(SplitRegistrationDirs, SplitsAtEveryColonKeepingEmptyPieces) {
    using V = std::vector<std::string>;
    const std::pair<std::string, V> cases[] = {
        {"", V{}},
        {":", V{"", ""}},
        {"a::b", V{"a", "", "b"}},
        {" /x : /y ", V{" /x ", " /y "}},
        {"/only", V{"/only"}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(splitRegistrationDirs(in), want) << in;
}

// Only a positive option wins; 0 and -1 fall through to the variable. There, leading whitespace
// and a sign are accepted and reading stops at the first non-digit, so "3abc" gives 3. No digits,
// or a number outside 64 bits, gives 0 instead of the nearest limit.
TEST(InheritedFD, PrefersTheOptionThenReadsTheVariableLeniently) {
    struct Case {
        std::int64_t option;
        std::optional<std::string> env;
        std::int64_t want;
    };
    const Case cases[] = {
        {5, "3", 5},
        {0, " \t3 \n", 3},
        {0, "3abc", 3},
        {0, "+7", 7},
        {0, "-2", -2},
        {-1, "4", 4},
        {0, "abc", 0},
        {0, "", 0},
        {0, "   ", 0},
        {0, std::nullopt, 0},
        {0, "- 3", 0},
        {0, "9223372036854775807", INT64_MAX},
        {0, "9223372036854775808", 0},
        {0, "-9223372036854775808", INT64_MIN},
        {-1, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        // Left empty, this stands for an unset variable, as opposed to one set to "". The view
        // borrows the table's string, which outlives the call.
        std::optional<std::string_view> env;
        if (c.env) env = *c.env;
        EXPECT_EQ(inheritedFD(c.option, env), c.want);
    }
}

TEST(OpenListener, TakesOverAnInheritedDescriptor) {
    asio::io_context ctx;
    // A listening socket standing in for the supervisor's.
    asio::ip::tcp::acceptor parent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = parent.local_endpoint().port();
    // A duplicate is handed over because openListener closes the number it is given. Passing the
    // parent's own handle would leave the acceptor holding a closed descriptor.
    const int inherited = ::fcntl(parent.native_handle(), F_DUPFD_CLOEXEC, 0);
    auto l = openListener(ctx, "ignored:1", inherited);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->local_endpoint().port(), port);
    EXPECT_EQ(::fcntl(inherited, F_GETFD), -1);  // the inherited number is closed
    EXPECT_EQ(::fcntl(l->native_handle(), F_GETFD), FD_CLOEXEC);

    // The number was closed by the call above, so it now names nothing. Opening another descriptor
    // before this line could reuse the number and spoil the case.
    auto closed = openListener(ctx, "", inherited);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "invalid listener fd " + std::to_string(inherited));
    // 1LL << 40 does not fit an int, and its low 32 bits are all zero. Cut down, it would become
    // descriptor 0, so the range must be checked on the full value.
    auto huge = openListener(ctx, "", 1LL << 40);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "invalid listener fd 1099511627776");

    int pipeFDs[2];
    ASSERT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
    // A pipe end is a valid descriptor but no socket. Ownership passes even when the call fails,
    // so the test closes only the write end itself.
    auto notSocket = openListener(ctx, "", pipeFDs[0]);
    ASSERT_FALSE(notSocket);
    EXPECT_EQ(notSocket.error().message(),
              "listener fd " + std::to_string(pipeFDs[0]) + ": socket operation on non-socket");
    EXPECT_EQ(::fcntl(pipeFDs[0], F_GETFD), -1);  // closed even so
    ::close(pipeFDs[1]);
}

TEST(OpenListener, ListensOnTheAddressOrNamesTheFailure) {
    asio::io_context ctx;
    auto l = openListener(ctx, "127.0.0.1:0", 0);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(::fcntl(l->native_handle(), F_GETFD), FD_CLOEXEC);
    // The first listener is still open, so a second bind to its port has to fail.
    const std::string busy = "127.0.0.1:" + std::to_string(l->local_endpoint().port());
    auto again = openListener(ctx, busy, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "listen tcp " + busy + ": bind: address already in use");
    // A negative descriptor counts as none, so the address is used. inheritedFD can return such
    // values, as "-2" shows.
    auto noPort = openListener(ctx, "127.0.0.1", -3);
    ASSERT_FALSE(noPort);
    EXPECT_EQ(noPort.error().message(), "listen tcp 127.0.0.1: missing port in address");
}

// The route compares the decoded path without its query: "%7A" is "z", so "/health%7A" matches.
// The method plays no part.
TEST(ServeHTTP, AnswersHealthForTheExactPathOnly) {
    struct Case {
        std::string method, target;
        int status;
        std::string contentType, body;
    };
    const std::string health = R"({"status":"healthy","worker":"gateway"})";
    const Case cases[] = {
        {"GET", "/healthz", 200, "application/json", health},
        {"POST", "/healthz", 200, "application/json", health},
        {"GET", "/healthz?x=1", 200, "application/json", health},
        {"GET", "/health%7A", 200, "application/json", health},
        {"GET", "/healthz/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"GET", "/HEALTHZ", 404, "text/plain; charset=utf-8", "404 page not found\n"},
    };
    // The directory is meant not to exist, so no installed app can affect the answers.
    const auto h = New("", {"/nonexistent"}, "", "", nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        asio::io_context ctx;
        http::ResponseRecorder w(ctx);
        http::MemoryRequest r(c.method, c.target);
        http::RunAwaitable(ctx, h.ServeHTTP(w, r));
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Header().Get("Content-Type"), c.contentType);
        EXPECT_EQ(w.Body(), c.body);
    }
    // Pins the length of the expected text itself, which has no newline at its end.
    EXPECT_EQ(health.size(), 39u);
}

}  // namespace
