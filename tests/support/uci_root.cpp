#include "support/uci_root.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

constexpr const char* kConfDir = "/etc/config";
constexpr const char* kSaveDir = "/tmp/.uci";

std::string failed(const std::string& step) {
    return step + ": " + std::strerror(errno);
}

// Done once, before main. The layers are in a tmpfs on /mnt that only this
// namespace sees; /tmp and /etc become overlays on them, so what /tmp held
// stays in view (a checkout, a build directory, a toolchain may live there)
// while every directory a test makes there is private, /tmp/.uci a fresh
// one among them, and nothing of it outlives the program.
std::string enterPrivateRoot() {
    if (!UCIFromLibrary()) return "";
    if (::geteuid() != 0)
        return "libuci reads /etc/config and /tmp/.uci: a private mount namespace for them "
               "needs root";
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare a mount namespace");
    // Nothing mounted here reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("make / private");
    if (::mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        return failed("mount a tmpfs on /mnt");
    for (const char* dir : {"/mnt/tmp", "/mnt/tmp-work", "/mnt/etc", "/mnt/etc-work"})
        if (::mkdir(dir, 0755) != 0) return failed(std::string("mkdir ") + dir);
    if (::chmod("/mnt/tmp", 01777) != 0) return failed("chmod /mnt/tmp");
    if (::mount("overlay", "/tmp", "overlay", 0,
                "lowerdir=/tmp,upperdir=/mnt/tmp,workdir=/mnt/tmp-work") != 0)
        return failed("mount an overlay on /tmp");
    if (::mkdir(kSaveDir, 0700) != 0 && errno != EEXIST) return failed("mkdir /tmp/.uci");
    // Empty, whatever the machine's own /tmp/.uci holds.
    if (::mount("tmpfs", kSaveDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
        return failed("mount a tmpfs on /tmp/.uci");
    if (::mount("overlay", "/etc", "overlay", 0,
                "lowerdir=/etc,upperdir=/mnt/etc,workdir=/mnt/etc-work") != 0)
        return failed("mount an overlay on /etc");
    if (::mkdir(kConfDir, 0755) != 0 && errno != EEXIST) return failed("mkdir /etc/config");
    return "";
}

const std::string& privateRoot() {
    static const std::string why = enterPrivateRoot();
    return why;
}
// Before main, while the program has one thread and no directory yet.
[[maybe_unused]] const bool kEntered = (privateRoot(), true);

}  // namespace

bool UCIFromLibrary() {
    return CORVANTA_UCI_LIBRARY;
}

std::string UCIDirsUnavailable() {
    return privateRoot();
}

UCIDirsAt::UCIDirsAt(const std::string& confDir, const std::string& saveDir) : saveDir_(saveDir) {
    if (!UCIFromLibrary() || !privateRoot().empty()) return;
    saveDir_ = kSaveDir;
    for (auto [from, to] : {std::pair{confDir.c_str(), kConfDir}, {saveDir.c_str(), kSaveDir}}) {
        if (::mount(from, to, nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "bind " << from << " on " << to << ": " << std::strerror(errno);
            return;
        }
        ++bound_;
    }
}

UCIDirsAt::~UCIDirsAt() {
    const char* dirs[] = {kConfDir, kSaveDir};
    while (bound_ > 0) ::umount2(dirs[--bound_], MNT_DETACH);
}

}  // namespace testsupport
