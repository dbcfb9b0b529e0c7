#include "appgateway/runtime.hpp"

namespace appgateway {

Result<void> RunGateway(const std::vector<std::string>&) { return Fail("not built yet"); }

}  // namespace appgateway
