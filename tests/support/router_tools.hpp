// OpenWrt's own router tools for the gateway tests: ubusd with rpcd (the
// session service) on a private bus, and uci on a private configuration
// directory. The tools are built into the build directory by the
// router_tools_build test; the wrappers in fixtures/router-tools, first on
// PATH, add only the socket and the directories, so the gateway runs `ubus`
// and `uci` by name as on a router.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway_harness.hpp"
#include "support/uci_root.hpp"

namespace gatewaytest {

class RouterTools {
  public:
    static std::string Prefix() { return CORVANTA_ROUTER_TOOLS; }

    // Why the tools cannot run here, or "" when they can.
    static std::string Unavailable() {
        if (!std::filesystem::exists(Prefix() + "/sbin/rpcd") ||
            !std::filesystem::exists(Prefix() + "/bin/uci"))
            return "OpenWrt tools not built in " + Prefix() + " (no openwrt-src beside the clone)";
        // Without ACL files, which must belong to root, ubusd serves root alone.
        if (::geteuid() != 0) return "ubusd admits only root clients without root-owned ACL files";
        return testsupport::UCIDirsUnavailable();
    }

    // Starts ubusd and rpcd on a socket in `tmp`; the configuration directory
    // is tmp/config (empty).
    explicit RouterTools(const testsupport::TempDir& tmp)
        : socket_(tmp.Path("ubus.sock")),
          confDir_(tmp.Mkdir("config")),
          saveDir_(tmp.Mkdir("uci-changes")),
          aclDir_(tmp.Mkdir("acl.d")),
          uciDirs_(confDir_, saveDir_) {
        ubusd_.emplace(Prefix() + "/sbin/ubusd",
                       std::vector<std::string>{"-s", socket_, "-A", aclDir_});
        EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(socket_); }, 10s))
            << ubusd_->Err();
        StartRpcd();
    }

    // The environment that puts the wrappers first on PATH.
    std::vector<std::string> Env() const {
        return {testsupport::PathWith(testsupport::FixturesDir() + "/router-tools"),
                "ROUTER_TOOLS=" + Prefix(), "ROUTER_UBUS_SOCKET=" + socket_,
                "ROUTER_UCI_CONFDIR=" + confDir_, "ROUTER_UCI_SAVEDIR=" + uciDirs_.SaveDir()};
    }
    const std::string& ConfDir() const { return confDir_; }
    const std::string& Socket() const { return socket_; }

    // `ubus ARGS...` / `uci ARGS...` through the wrappers.
    testsupport::RunResult Ubus(const std::vector<std::string>& args) const {
        return testsupport::RunProgram("ubus", args, Env(), 40s);
    }
    testsupport::RunResult UCI(const std::vector<std::string>& args) const {
        return testsupport::RunProgram("uci", args, Env());
    }

    // A new session's ID, from `session create`.
    std::string CreateSession(int timeoutSeconds) const {
        const auto r = Ubus(
            {"call", "session", "create", "{\"timeout\":" + std::to_string(timeoutSeconds) + "}"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string key = "\"ubus_rpc_session\": \"";
        const auto at = r.out.find(key);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no session in: " << r.out;
            return "";
        }
        return r.out.substr(at + key.size(), 32);
    }
    // `session METHOD` on the session `id`, with more members after it.
    testsupport::RunResult Session(const std::string& method, const std::string& id,
                                   const std::string& moreMembers = "") const {
        return Ubus({"call", "session", method,
                     "{\"ubus_rpc_session\":\"" + id + "\"" + moreMembers + "}"});
    }
    bool SessionKnown(const std::string& id) const { return Session("get", id).status == 0; }

    // Whether `monitor` (a `ubus monitor` of this bus) shows the bus's
    // traffic yet: a probe question is asked until it appears.
    bool MonitorListens(testsupport::BackgroundProcess& monitor) const {
        return testsupport::WaitUntil(
            [&] {
                Session("get", "probe");
                return monitor.Out().find(R"("ubus_rpc_session":"probe")") != std::string::npos;
            },
            10s);
    }

    // Sessions in each state the service knows: live without and with
    // values, destroyed, and expired (waited out: every call that names a
    // session renews its timeout, so it is never asked meanwhile).
    struct SessionStates {
        std::string created, withValues, destroyed, expired;
    };
    SessionStates MakeSessionStates() const {
        SessionStates s{CreateSession(300), CreateSession(300), CreateSession(300),
                        CreateSession(1)};
        EXPECT_EQ(
            Session("set", s.withValues, R"(,"values":{"username":"root","lang":"en"})").status, 0);
        EXPECT_EQ(Session("destroy", s.destroyed).status, 0);
        std::this_thread::sleep_for(2500ms);
        EXPECT_FALSE(SessionKnown(s.expired));
        return s;
    }

    void StartRpcd() {
        rpcd_.emplace(Prefix() + "/sbin/rpcd", std::vector<std::string>{"-s", socket_});
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                return Ubus({"list", "session"}).status == 0;
            },
            30s))
            << rpcd_->Err();
    }
    // rpcd ends; its objects leave the bus with it.
    void StopRpcd() {
        rpcd_->Signal(SIGTERM);
        EXPECT_TRUE(rpcd_->WaitExit(10s).has_value());
    }
    // rpcd stays on the bus but answers nothing.
    void FreezeRpcd() { rpcd_->Signal(SIGSTOP); }
    // The bus itself ends, and its socket goes with it.
    void StopUbusd() {
        ubusd_->Signal(SIGTERM);
        EXPECT_TRUE(ubusd_->WaitExit(10s).has_value());
    }

  private:
    std::string socket_, confDir_, saveDir_, aclDir_;
    // Where a build that reads uci through libuci looks, the same directories.
    testsupport::UCIDirsAt uciDirs_;
    // Declared in starting order: rpcd is killed before the bus.
    std::optional<testsupport::BackgroundProcess> ubusd_, rpcd_;
};

// The ways the session service fails, each brought about by a method.
struct ServiceFault {
    const char* name;
    void (RouterTools::*breakIt)();
};
inline const ServiceFault kServiceFaults[] = {
    {"rpcd stopped", &RouterTools::StopRpcd},
    {"rpcd frozen", &RouterTools::FreezeRpcd},  // the ubus tool would wait 30 s on its own
    {"ubusd gone", &RouterTools::StopUbusd},
};

}  // namespace gatewaytest
