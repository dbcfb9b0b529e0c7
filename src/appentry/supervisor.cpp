#include "appentry/supervisor.hpp"

namespace appentry {

Result<void> RunSupervisor(const std::vector<std::string>&) { return Fail("not built yet"); }

}  // namespace appentry
