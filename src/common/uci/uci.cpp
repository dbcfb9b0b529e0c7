#include "common/uci/uci.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" {
#include <uci.h>
}

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "common/net/fd.hpp"
#include "common/text/text.hpp"

namespace uci {
namespace {

struct contextFree {
    void operator()(uci_context* ctx) const { uci_free_context(ctx); }
};
using context = std::unique_ptr<uci_context, contextFree>;

// The tool's quoting of a list element with blanks in it: '...', a quote
// inside written as '\''.
void appendQuoted(std::string& out, std::string_view v) {
    out += '\'';
    for (char c : v) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
}

// An option's value as the tool prints it: a string as it is; a list's
// elements joined by one space, an element holding a blank quoted.
std::string optionText(const uci_option& o) {
    std::string out;
    switch (o.type) {
        case UCI_TYPE_STRING:
            out = o.v.string;
            break;
        case UCI_TYPE_LIST: {
            bool sep = false;
            uci_element* e;
            uci_foreach_element(&o.v.list, e) {
                if (sep) out += ' ';
                std::string_view name(e->name);
                if (name.find_first_of(" \t\r\n") == std::string_view::npos)
                    out += name;
                else
                    appendQuoted(out, name);
                sep = true;
            }
            break;
        }
        default:
            out = "<unknown>";
            break;
    }
    return out;
}

// libuci's test of a package name: printable ASCII without blanks.
bool validPackage(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 33 || c > 126) return false;
    return true;
}

// A shared lock on `path`, taken only when no writer holds the file. An
// absent file needs none: the reader finds nothing there either.
enum class lockOutcome { held, absent, busy };
lockOutcome shareLock(const std::string& path, net::FD& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return lockOutcome::absent;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return lockOutcome::held;
    return errno == EWOULDBLOCK ? lockOutcome::busy : lockOutcome::held;
}

// Shared locks on the files a lookup of `key` reads (the package's file,
// from the override directory when it is there, and its uncommitted
// changes), as libuci takes them. Held, they keep a commit out until the
// lookup is done, so libuci's own shared locks are granted at once.
struct packageLocks {
    net::FD config, changes;
    bool free = true;         // false: a writer holds one of the files now
    bool noOverride = false;  // the override directory has no such file
};
packageLocks lockPackageFiles(std::string_view key) {
    packageLocks locks;
    std::string_view package = key.substr(0, key.find_first_of(".="));
    if (!validPackage(package)) return locks;  // refused before any file is read
    const std::string name(package);
    if (name[0] == '/') {  // a file outside the configuration, with no changes of its own
        locks.free = shareLock(name, locks.config) != lockOutcome::busy;
        return locks;
    }
    lockOutcome c = shareLock(std::string(UCI_CONF2DIR) + "/" + name, locks.config);
    locks.noOverride = c == lockOutcome::absent && errno == ENOENT;
    if (c == lockOutcome::absent)
        c = shareLock(std::string(UCI_CONFDIR) + "/" + name, locks.config);
    locks.free = c != lockOutcome::busy && shareLock(std::string(UCI_SAVEDIR) + "/" + name,
                                                     locks.changes) != lockOutcome::busy;
    return locks;
}

Result<std::string> lookup(std::string_view key, bool noOverride) {
    // The tool cannot be given a NUL byte; libuci would stop at it.
    if (key.find('\0') != std::string_view::npos) return Fail("uci: key holds a NUL byte");
    context ctx(uci_alloc_context());
    if (!ctx) return Fail("uci: out of memory");
    // Known absent, the override file is not looked for again: one system
    // call of the 18 a lookup took, 4% of its time.
    if (noOverride) uci_set_conf2dir(ctx.get(), nullptr);
    std::string text(key);  // libuci cuts the key into its parts in place
    uci_ptr ptr{};
    if (uci_lookup_ptr(ctx.get(), &ptr, text.data(), true) != UCI_OK)
        return Fail("uci: cannot look up " + std::string(key));
    if (ptr.value) return Fail("uci: a value in the key");
    if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE)) return Fail("uci: entry not found");
    if (ptr.o) return std::string(text::TrimSpace(optionText(*ptr.o)));
    if (ptr.s) return std::string(text::TrimSpace(ptr.s->type));
    return std::string();  // a whole package: the tool prints nothing
}

}  // namespace

Result<std::string> Get(std::string_view key) {
    return lookup(key, false);
}

asio::awaitable<Result<std::string>> AsyncGet(std::string key) {
    if (packageLocks locks = lockPackageFiles(key); locks.free)
        co_return lookup(key, locks.noOverride);
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(Result<std::string>)>(
        [ex](auto handler, std::string key) {
            auto work = asio::make_work_guard(ex);
            auto run = [key = std::move(key), handler = std::move(handler),
                        work = std::move(work)]() mutable {
                Result<std::string> r = Get(key);
                asio::post(work.get_executor(),
                           [handler = std::move(handler), r = std::move(r)]() mutable {
                               std::move(handler)(std::move(r));
                           });
            };
            // Shared, so the lookup can still run here when no thread starts.
            auto task = std::make_shared<decltype(run)>(std::move(run));
            try {
                std::thread([task] { (*task)(); }).detach();
            } catch (const std::system_error&) {
                (*task)();  // no thread to be had: the wait happens here instead
            }
        },
        asio::use_awaitable, std::move(key));
}

}  // namespace uci
