// The configuration a build that reads uci through libuci sees: /etc/config
// and /tmp/.uci, the library's own defaults, which nothing in the product
// moves. A test program of such a build runs in a mount namespace of its
// own (as root, as CI runs), where /tmp and /etc are overlays whose changes
// stay in the program, /tmp/.uci is empty and /etc holds an empty config/,
// so a test can put its directories in their place; tools and children it
// starts share that view.
#pragma once

#include <string>

namespace testsupport {

// Whether this build reads uci values through libuci, not the tool.
bool UCIFromLibrary();

// Why the library's lookups cannot be steered in this program, or "" when
// they can (always "" in a build that runs the tool).
std::string UCIDirsUnavailable();

// For the object's life, in a library build, `confDir` is /etc/config and
// `saveDir` /tmp/.uci (bind mounts); in a tool build it does nothing, since
// the tool is told its directories.
class UCIDirsAt {
  public:
    UCIDirsAt(const std::string& confDir, const std::string& saveDir);
    ~UCIDirsAt();
    UCIDirsAt(const UCIDirsAt&) = delete;
    UCIDirsAt& operator=(const UCIDirsAt&) = delete;

    // The save directory to name to the tool: /tmp/.uci itself where it is
    // bound, since the tool reads the changes of /tmp/.uci and of the one
    // it is given, and the same file under two names would count twice.
    const std::string& SaveDir() const { return saveDir_; }

  private:
    std::string saveDir_;
    int bound_ = 0;
};

}  // namespace testsupport
