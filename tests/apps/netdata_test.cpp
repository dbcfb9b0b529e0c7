// Netdata behind the gateway: the recipe's manifest (prefix stripped, the
// whole app from its backend), new chart points arriving over its API, and
// the dashboard drawing its charts in a browser.
#include <boost/json.hpp>
#include <string>

#include "apps/app_support.hpp"

namespace {

using namespace appstest;

// Runs a real Netdata daemon on a free loopback port and checks what reaches a client through the
// gateway. SetUp writes the daemon's settings, starts it, waits until it answers, and only then
// installs the recipe with that port and starts the gateway, so a test body begins with both
// running. The tests send requests with Call or drive a Browser, and newestPoint reduces the chart
// API to one number that two of them poll. The base class's TearDown stops both processes.
class NetdataBehindGateway : public AppBehindGateway {
  protected:
    void SetUp() override {
        // When the program is missing, the macro returns from SetUp and the test body is skipped.
        // TearDown still runs, with gw_ and daemon_ empty, where reset() does nothing.
        APPS_REQUIRE_PROGRAM(netdata, "netdata", "netdata");
        port_ = testsupport::FreeTcpPort();
        const auto root = tmp_.path();
        for (const char* d : {"cache", "lib", "log", "run", "config", "plugins"}) tmp_.Mkdir(d);
        // Its own directories, one collector (/proc) and nothing else: the
        // plugins directory is empty, so no helper script runs (one of them
        // probes cloud metadata addresses), and no statistics are sent.
        tmp_.Write("config/.opt-out-from-anonymous-statistics", "");
        tmp_.Write("config/cloud.conf", "[global]\n\tenabled = no\n");
        // Adjacent literals join first, then each + splices in the user, the directory or the
        // port. A key belongs to the last [section] above it, so moving a line past a header
        // changes its meaning.
        tmp_.Write("netdata.conf",
                   "[global]\n"
                   "\trun as user = " +
                       user() +
                       "\n"
                       "\tmemory mode = ram\n"
                       "\tupdate every = 1\n"
                       "[directories]\n"
                       "\tconfig = " +
                       root + "/config\n\tstock config = /usr/lib/netdata/conf.d\n" +
                       "\tcache = " + root + "/cache\n\tlib = " + root + "/lib\n\tlog = " + root +
                       "/log\n\trun = " + root + "/run\n\tplugins = " + root +
                       "/plugins\n"
                       "\tweb = /usr/share/netdata/web\n"
                       "[logs]\n\tdebug = /dev/null\n\terror = " +
                       root +
                       "/log/error.log\n\taccess = none\n"
                       "[web]\n\tbind to = 127.0.0.1:" +
                       std::to_string(port_) +
                       "\n"
                       "[plugins]\n\tenable running new plugins = no\n"
                       "\tproc = yes\n\tdiskspace = no\n\tcgroups = no\n"
                       "\ttc = no\n\tidlejitter = no\n\tstatsd = no\n"
                       "\ttimex = no\n\tchecks = no\n"
                       "[health]\n\tenabled = no\n"
                       "[ml]\n\tenabled = no\n"
                       "[registry]\n\tenabled = no\n");
        // -D keeps Netdata in the foreground, so the process held in daemon_ is the daemon itself
        // and resetting it ends the daemon.
        daemon_.emplace(*netdata, std::vector<std::string>{"-D", "-c", tmp_.Path("netdata.conf")},
                        testsupport::LaunchOptions{.extraEnv = {"DO_NOT_TRACK=1"}});
        ASSERT_TRUE(Listening(port_)) << daemon_->Err();
        // Each text to replace must occur exactly once in the recipe, so a changed default port
        // there fails the test here.
        const auto dir = InstallRecipe(
            tmp_, "netdata",
            {StaticRootOf("netdata"),
             {"\"defaultPort\": 19999", "\"defaultPort\": " + std::to_string(port_)}});
        gw_.emplace(tmp_, dir);
    }

    static std::string user() {
        const char* name = std::getenv("USER");
        return name && *name ? name : "root";
    }

    // The time of the CPU chart's newest point; 0 before the chart exists.
    std::int64_t newestPoint() {
        // A negative `after` counts back in seconds, so this asks for the last two. Rows come
        // newest first with the time in column 0: [[102, ...], [101, ...]] gives 102.
        const auto a = Call(*gw_, "GET",
                            "/apps/netdata/api/v1/data?chart=system.cpu&after=-2&points=2"
                            "&format=json");
        // A refused request, an unparsable body and an empty table all give 0, which callers take
        // as "not yet" and poll again.
        if (a.status != 200) return 0;
        boost::system::error_code ec;
        const auto v = boost::json::parse(a.body, ec);
        if (ec || !v.is_object()) return 0;
        const auto& rows = v.at("data").as_array();
        return rows.empty() ? 0 : rows[0].as_array()[0].to_number<std::int64_t>();
    }

    int port_ = 0;
};

TEST_F(NetdataBehindGateway, NewPointsArriveOverItsApi) {
    std::int64_t first = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (first = newestPoint()) > 0; }, 20s));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            // Strictly greater, because reading the same point twice proves nothing: after first =
            // 102 only 103 or later counts.
            if (newestPoint() > first) return true;
            ::usleep(250'000);
            return false;
        },
        20s));

    const auto info = Call(*gw_, "GET", "/apps/netdata/api/v1/info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(info.body.find("\"version\""), std::string::npos) << info.body;
}

TEST_F(NetdataBehindGateway, ServesItsDashboardFromTheBackend) {
    struct Case {
        std::string path, contentType;
    };
    const Case cases[] = {
        {"/apps/netdata/", "text/html; charset=utf-8"},
        {"/apps/netdata/dashboard.js", "application/x-javascript; charset=utf-8"},
        {"/apps/netdata/dashboard.css", "text/css; charset=utf-8"},
        // The recipe's own folder holds only the icon; it wins over the app.
        {"/apps/netdata/icon.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        // A failed EXPECT lets the loop go on, so the trace tells which path it belongs to.
        SCOPED_TRACE(c.path);
        const auto a = Call(*gw_, "GET", c.path);
        EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
        EXPECT_EQ(a.Header("Content-Type"), c.contentType);
    }
}

TEST_F(NetdataBehindGateway, DashboardDrawsItsCharts) {
    // A page opened before the first points would show an empty window.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return newestPoint() > 0; }, 20s));
    Browser browser(tmp_, *gw_);
    // This must come before Open, which uses the DevTools connection that stays empty without
    // Chromium.
    ASSERT_TRUE(browser.Ready()) << "chromium is not installed (make test-deps installs it)";
    ASSERT_TRUE(browser.Open("/apps/netdata/"));
    // Scripts add the canvases after the page loads, hence the wait. The message is evaluated only
    // on failure and lists each fetched resource with its status, which shows a request that broke
    // on the way.
    EXPECT_TRUE(browser.WaitFor("document.querySelectorAll('canvas').length > 0", 30s))
        << browser.Text(
               "JSON.stringify({t: document.body.innerText.slice(0, 3000), svg: "
               "document.querySelectorAll('svg').length, c: "
               "document.querySelectorAll('canvas').length, dy: "
               "document.querySelectorAll('[class*=dygraph]').length, r: "
               "performance.getEntriesByType('resource').map(e => e.name.replace(location.origin, "
               "'') + ' ' + e.responseStatus)})");
}

}  // namespace
