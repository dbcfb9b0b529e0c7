// Helpers shared by the registry tests: running an awaitable to its end,
// replacing the process-wide seams, stand-in programs first on PATH, and
// capturing the warning lines written to standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/desktopplugins/internal.hpp"
#include "support/run.hpp"
#include "support/uci_root.hpp"

namespace registrytest {

namespace asio = boost::asio;
using namespace desktopplugins;

template <class T>
T Await(asio::awaitable<T> op) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

inline std::string RegistryFixture(const std::string& name) {
    return testsupport::FixturesDir() + "/registry/" + name;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The stand-in `uci` and provider scripts first on PATH, each run recorded
// in a log; the answers come from small "key=value" files. A build that
// reads uci through libuci runs no stand-in: its answers are written as
// package files of /etc/config ("package.section.option=value" lines), and
// each lookup is logged as the tool's run would be, so the runs read alike.
class StandIns {
  public:
    StandIns()
        : path_("PATH",
                RegistryFixture("") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
          log_("REGISTRY_LOG", dir_.Path("log")),
          uciDb_("REGISTRY_UCI_DB", dir_.Path("uci.db")),
          providerDb_("REGISTRY_PROVIDER_DB", dir_.Path("provider.db")),
          pidFile_("REGISTRY_PIDFILE", dir_.Path("pid")),
          uciDirs_(dir_.Mkdir("config"), dir_.Mkdir("uci-changes")) {
        if (testsupport::UCIFromLibrary()) {
            library_ = uciGet;
            uciGet = logged;
        }
    }
    ~StandIns() {
        if (testsupport::UCIFromLibrary()) uciGet = library_;
    }
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    void UCI(const std::string& lines) const {
        dir_.Write("uci.db", lines);
        if (testsupport::UCIFromLibrary()) writePackages(lines);
    }
    void Provider(const std::string& lines) const { dir_.Write("provider.db", lines); }
    // The runs so far, one line each.
    std::vector<std::string> Runs() const {
        std::vector<std::string> lines;
        std::string all = testsupport::ReadFile(dir_.Path("log")).value_or("");
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    const testsupport::TempDir& dir() const { return dir_; }

  private:
    // The lookup as the stand-in logs its run; a key the tool could not be
    // given as an argument starts no run.
    static asio::awaitable<Result<std::string>> logged(std::string key) {
        if (key.find('\0') == std::string::npos)
            if (const char* log = std::getenv("REGISTRY_LOG"))
                std::ofstream(log, std::ios::app) << "uci [-q] [get] [" << key << "]\n";
        co_return co_await library_(std::move(key));
    }
    void writePackages(const std::string& lines) const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.Path("config")))
            std::filesystem::remove(e.path());
        std::map<std::string, std::map<std::string, std::string>> packages;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            const auto key = line.substr(0, eq);
            const auto dot1 = key.find('.'), dot2 = key.find('.', dot1 + 1);
            if (eq == std::string::npos || dot1 == std::string::npos || dot2 == std::string::npos ||
                key.find('.', dot2 + 1) != std::string::npos) {
                ADD_FAILURE() << "not a package.section.option line: " << line;
                continue;
            }
            std::string quoted;
            for (char c : line.substr(eq + 1)) quoted += c == '\'' ? "'\\''" : std::string(1, c);
            packages[key.substr(0, dot1)][key.substr(dot1 + 1, dot2 - dot1 - 1)] +=
                "\toption " + key.substr(dot2 + 1) + " '" + quoted + "'\n";
        }
        for (const auto& [package, sections] : packages) {
            std::string text;
            for (const auto& [section, options] : sections)
                text += "config section '" + section + "'\n" + options;
            dir_.Write("config/" + package, text);
        }
    }

    testsupport::TempDir dir_;
    ScopedEnv path_, log_, uciDb_, providerDb_, pidFile_;
    testsupport::UCIDirsAt uciDirs_;
    inline static UCIGetFunc library_;
};

// Everything written to descriptor 2 while the object lives.
class CapturedStderr {
  public:
    CapturedStderr() {
        file_ = dir_.Write("stderr", "");
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string Text() {
        restore();
        return testsupport::ReadFile(file_).value_or("");
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    testsupport::TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

// Replaces uciGet and lookPath for the life of the object: uci answers from
// `answers` and records each key it was asked.
using Answers = std::map<std::string, std::string>;
class FakeSeams {
  public:
    FakeSeams(std::map<std::string, std::string> answers, bool uciOnPath = true)
        : savedUCI_(uciGet), savedLook_(lookPath) {
        answers_ = std::move(answers);
        asked_.clear();
        uciGet = fakeUCI;
        lookPath = uciOnPath ? LookPathFunc([](const std::string& n) -> Result<std::string> {
            return "/usr/bin/" + n;
        })
                             : LookPathFunc([](const std::string&) -> Result<std::string> {
                                   return Fail("executable file not found in $PATH");
                               });
    }
    ~FakeSeams() {
        uciGet = savedUCI_;
        lookPath = savedLook_;
    }
    FakeSeams(const FakeSeams&) = delete;
    FakeSeams& operator=(const FakeSeams&) = delete;

    static const std::vector<std::string>& Asked() { return asked_; }

  private:
    static asio::awaitable<Result<std::string>> fakeUCI(std::string key) {
        asked_.push_back(key);
        auto it = answers_.find(key);
        if (it == answers_.end()) co_return Fail("uci: exit status 1");
        co_return it->second;
    }
    inline static std::map<std::string, std::string> answers_;
    inline static std::vector<std::string> asked_;
    UCIGetFunc savedUCI_;
    LookPathFunc savedLook_;
};

}  // namespace registrytest
