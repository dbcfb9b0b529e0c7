// Registration directories filled with what a broken package or a hostile
// user may leave there: each file is loaded or skipped on its own, and the
// gateway keeps answering its health check while it reads them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "support/gateway_harness.hpp"

namespace {

using namespace gatewaytest;

const std::string kValid = "Cookie: corvanta_openwrt_sid=valid";
const std::string kHealth = R"({"status":"healthy","worker":"gateway"})";

std::string manifest(const std::string& id, const std::string& name = "App") {
    return R"({"schemaVersion":1,"id":")" + id + R"(","name":")" + name +
           R"(","staticRoot":"/www/)" + id +
           R"(","desktop":{"mode":"module","entry":"index.js"},"window":{"width":800,"height":600}})";
}

std::size_t count(const std::string& s, const std::string& part) {
    std::size_t n = 0;
    for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// One directory per kind of trouble, each with one good app beside it.
struct HostileDirs {
    testsupport::TempDir tmp;
    std::vector<std::string> dirs;

    std::string dir(const std::string& name) {
        const auto d = tmp.Mkdir(name);
        dirs.push_back(d);
        tmp.Write(name + "/good.json", manifest("ok-" + name));
        return d;
    }

    HostileDirs() {
        dir("many");
        for (int i = 0; i < 10000; ++i) {
            // Appended rather than concatenated: GCC 12 warns falsely on "m" + text.
            std::string id = "m";
            id += std::to_string(100000 + i);
            tmp.Write("many/" + id + ".json", manifest(id));
        }
        // Sparse: 100 MB of file without 100 MB of disk.
        dir("big");
        const auto big = tmp.Write("big/big.json", "{\"schemaVersion\":1,");
        EXPECT_EQ(::truncate(big.c_str(), 100 << 20), 0);

        dir("deep");
        tmp.Write("deep/deep.json", "{\"schemaVersion\":1,\"id\":\"deep\",\"x\":" +
                                        std::string(100000, '[') + std::string(100000, ']') + "}");

        dir("utf8");
        tmp.Write("utf8/bad.json", manifest("bad-utf8", "Bad \xff\xfe name \xc3"));

        const auto loop = dir("loop");
        EXPECT_EQ(::symlink("loop.json", (loop + "/loop.json").c_str()), 0);
        EXPECT_EQ(::symlink("b.json", (loop + "/a.json").c_str()), 0);
        EXPECT_EQ(::symlink("a.json", (loop + "/b.json").c_str()), 0);

        const auto fifo = dir("fifo");
        EXPECT_EQ(::mkfifo((fifo + "/fifo.json").c_str(), 0644), 0);

        // Listed, then gone when opened: a link whose file is removed.
        const auto gone = dir("gone");
        EXPECT_EQ(::symlink("removed.json", (gone + "/vanished.json").c_str()), 0);
        dir("flicker");  // a file comes and goes there while requests run
    }

    std::string joined() const {
        std::string s;
        for (const auto& d : dirs) s += (s.empty() ? "" : ":") + d;
        return s;
    }
};

// A thread told to stop and joined when it goes out of scope (std::jthread,
// which libc++ 16 lacks).
class StoppingThread {
  public:
    explicit StoppingThread(std::function<void(const std::atomic<bool>&)> body)
        : thread_([this, body = std::move(body)] { body(stop_); }) {}
    ~StoppingThread() { stopAndJoin(); }
    void stopAndJoin() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HostileRegistration, EachFileLoadsOrIsSkippedAndHealthAnswersThroughout) {
    HostileDirs h;
    Gateway gw(h.tmp, h.joined());

    // A file that appears and disappears between listings and reads. A
    // failed assertion below stops and joins it on the way out.
    StoppingThread flicker([&](const std::atomic<bool>& stop) {
        const auto path = h.tmp.Path("flicker/flicker.json");
        const auto body = manifest("flickering");
        while (!stop) {
            h.tmp.Write("flicker/flicker.json", body);
            ::unlink(path.c_str());
        }
    });
    // Index requests, each of which reads all of the directories, while the
    // health check is polled on other connections.
    auto index = std::async(std::launch::async, [&] {
        std::vector<Answer> answers;
        for (int i = 0; i < 2; ++i)
            answers.push_back(gw.Send(Request("GET", "/apps", {kValid}), 120s));
        return answers;
    });
    // Under emulation, with another test beside it, an answer can take
    // longer than the usual limit; native builds keep it.
    const auto healthLimit = testsupport::UnderEmulation() ? 30s : 8s;
    int polls = 0;
    while (index.wait_for(50ms) != std::future_status::ready) {
        const auto a = gw.Send(Request("GET", "/healthz"), healthLimit);
        ASSERT_EQ(a.status, 200) << "poll " << polls;
        EXPECT_EQ(a.body, kHealth);
        ++polls;
    }
    flicker.stopAndJoin();
    EXPECT_GT(polls, 0);

    for (const auto& a : index.get()) {
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(count(a.body, R"("ID":"m1)"), 10000u);
        for (const auto& d : {"many", "big", "deep", "utf8", "loop", "fifo", "gone", "flicker"})
            EXPECT_NE(a.body.find(std::string(R"("ID":"ok-)") + d + "\""), std::string::npos) << d;
        // Invalid UTF-8 is read as U+FFFD; the app loads.
        EXPECT_NE(a.body.find(R"({"ID":"bad-utf8","Name":"Bad )"
                              "\xef\xbf\xbd\xef\xbf\xbd name \xef\xbf\xbd\""),
                  std::string::npos);
        EXPECT_EQ(a.body.find(R"("ID":"deep")"), std::string::npos);
    }

    // Every hostile file was skipped with its own warning.
    const auto err = gw.Err();
    const std::pair<std::string, std::string> skipped[] = {
        {"big/big.json", "file larger than 4194304 bytes"},
        {"deep/deep.json", "err="},
        {"loop/loop.json", "too many levels of symbolic links"},
        {"loop/a.json", "too many levels of symbolic links"},
        {"fifo/fifo.json", "err="},
        {"gone/vanished.json", "no such file or directory"},
    };
    for (const auto& [file, why] : skipped) {
        SCOPED_TRACE(file);
        const auto line = "desktop plugin manifest skipped file=" + h.tmp.Path(file) + " err=";
        const auto at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err.substr(0, 4000);
        EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(why), std::string::npos);
    }
    EXPECT_EQ(gw.Get("/healthz").status, 200);
}

}  // namespace
