// Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands from its descriptor 3
// and writes answers and events to its descriptor 4, each message a JSON text
// ended by a NUL byte). Enough of the protocol to open a page, run script in
// it, click and set cookies, for tests that walk a flow in a real browser.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace gatewaytest {

class DevToolsBrowser {
  public:
    DevToolsBrowser(const std::string& chromium, const std::string& profileDir) {
        int toBrowser[2], fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        // Above 4, so that placing them at 3 and 4 in the child cannot
        // overwrite one with the other.
        const int theirRead = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int theirWrite = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        write_ = toBrowser[1];
        read_ = fromBrowser[0];
        testsupport::LaunchOptions options;
        options.inheritFDs = {{theirRead, 3}, {theirWrite, 4}};
        browser_.emplace(
            chromium,
            std::vector<std::string>{
                "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--remote-debugging-pipe", "--user-data-dir=" + profileDir,
                // Tests reach this machine only: a page's calls to other
                // hosts (an app's update checks, news feeds) fail at once.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
                "about:blank"},
            options);
        ::close(theirRead);
        ::close(theirWrite);
    }

    ~DevToolsBrowser() {
        if (write_ >= 0 && browser_ && browser_->Running()) {
            send("Browser.close", {}, "");
            browser_->WaitExit(std::chrono::seconds(10));
        }
        if (write_ >= 0) ::close(write_);
        if (read_ >= 0) ::close(read_);
    }

    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    // Opens a tab and attaches to it; later calls go to that tab.
    bool OpenTab() {
        const auto target = Call("Target.createTarget", {{"url", "about:blank"}}, "");
        if (!target) return false;
        const auto attached =
            Call("Target.attachToTarget",
                 {{"targetId", target->at("targetId").as_string()}, {"flatten", true}}, "");
        if (!attached) return false;
        session_ = attached->at("sessionId").as_string().c_str();
        return true;
    }

    // One command and its result; nullopt (and a test failure) on an error
    // answer or when no answer comes within the limit.
    std::optional<boost::json::object> Call(
        const std::string& method, boost::json::object params,
        std::optional<std::string> session = std::nullopt,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto id = send(method, std::move(params), session.value_or(session_));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto message = next(deadline);
            if (!message) {
                ADD_FAILURE() << method << ": no answer";
                return std::nullopt;
            }
            const auto* obj = message->if_object();
            if (!obj || !obj->contains("id") || obj->at("id").to_number<std::int64_t>() != id)
                continue;  // an event, or an answer to another command
            if (obj->contains("error")) {
                ADD_FAILURE() << method << ": " << boost::json::serialize(obj->at("error"));
                return std::nullopt;
            }
            return obj->at("result").as_object();
        }
    }

    // The value of a script expression in the tab (promises awaited).
    boost::json::value Eval(const std::string& expression) {
        const auto r =
            Call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        if (!r || r->contains("exceptionDetails")) return nullptr;
        const auto& result = r->at("result").as_object();
        return result.contains("value") ? result.at("value") : boost::json::value(nullptr);
    }

    // Polls a boolean script expression until it holds.
    bool WaitFor(const std::string& expression,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testsupport::WaitUntil(
            [&] {
                const auto v = Eval("(() => { try { return !!(" + expression +
                                    "); } catch (e) { return false; } })()");
                if (!v.is_bool() || !v.as_bool()) {
                    ::usleep(100'000);
                    return false;
                }
                return true;
            },
            limit);
    }

    bool Navigate(const std::string& url) {
        return Call("Page.navigate", {{"url", url}}).has_value();
    }

    std::string Text(const std::string& expression) {
        const auto v = Eval(expression);
        return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
    }

  private:
    std::int64_t send(const std::string& method, boost::json::object params,
                      const std::string& session) {
        boost::json::object message{{"id", ++lastId_}, {"method", method}, {"params", params}};
        if (!session.empty()) message["sessionId"] = session;
        std::string text = boost::json::serialize(message);
        text.push_back('\0');
        for (std::size_t done = 0; done < text.size();) {
            const auto n = ::write(write_, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return lastId_;
    }

    std::optional<boost::json::value> next(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            const auto end = pending_.find('\0');
            if (end != std::string::npos) {
                boost::system::error_code ec;
                auto v = boost::json::parse(pending_.substr(0, end), ec);
                pending_.erase(0, end + 1);
                if (!ec) return v;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            const auto n = ::read(read_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::optional<testsupport::BackgroundProcess> browser_;
    int write_ = -1, read_ = -1;
    std::int64_t lastId_ = 0;
    std::string session_, pending_;
};

}  // namespace gatewaytest
