#include "appgateway/session.hpp"

namespace appgateway {

SessionValidator::~SessionValidator() = default;

// Refuses every session until the ubus query is in place.
asio::awaitable<bool> UbusSessionValidator::Validate(std::string) const {
    co_return false;
}

}  // namespace appgateway
