#include "appgateway/session.hpp"

#include <boost/json/parse.hpp>
#include <chrono>

#include "appgateway/session_socket.hpp"
#include "common/json/writer.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"

namespace appgateway {

namespace {

using namespace std::chrono_literals;

// The query's argument, built by the JSON writer so that no session value
// can end the string early and add members of its own.
std::string sessionQuery(const std::string& sessionID) {
    json::Writer jw;
    jw.BeginObject().Key("ubus_rpc_session").String(sessionID).EndObject();
    return std::move(jw).str();
}

// The bus's status for an unknown object or session; the tool exits with it
// as given, or negated (256 - 4), depending on where the call failed.
constexpr int kNotFound = 4;

// A live session answers with its "values" object (possibly empty).
bool hasValuesObject(const std::string& out) {
    boost::system::error_code ec;
    const auto doc = boost::json::parse(out, ec);
    if (ec || !doc.is_object()) return false;
    const auto* values = doc.as_object().if_contains("values");
    return values != nullptr && values->is_object();
}

}  // namespace

bool refusedWithoutAsking(std::string_view sessionID) {
    return text::TrimSpace(sessionID).empty() || sessionID == kUnauthenticatedSession;
}

SessionValidator::~SessionValidator() = default;

std::string_view buildBusSocket() {
    return CORVANTA_UBUS_SOCKET;
}

asio::awaitable<SessionAnswer> SessionValidator::Recheck(std::string sessionID) const {
    co_return co_await Validate(std::move(sessionID)) ? SessionAnswer::Live : SessionAnswer::Gone;
}

asio::awaitable<bool> UbusSessionValidator::Validate(std::string sessionID) const {
    co_return co_await Recheck(std::move(sessionID)) == SessionAnswer::Live;
}

asio::awaitable<SessionAnswer> UbusSessionValidator::Recheck(std::string sessionID) const {
    if (refusedWithoutAsking(sessionID)) co_return SessionAnswer::Gone;
    const auto trimmed = text::TrimSpace(Binary);
    if (trimmed.empty() && !BusSocket.empty())
        co_return co_await UbusSocketSessionValidator(BusSocket).Recheck(std::move(sessionID));
    process::Spec spec;
    spec.program = trimmed.empty() ? std::string("ubus") : std::string(trimmed);
    spec.args = {spec.program, "call", "session", "get", sessionQuery(sessionID)};
    spec.discardStderr = true;
    // Killed and reaped at the limit or when the request goes away.
    const auto run = co_await process::RunCaptured(std::move(spec), kSessionQueryLimit);
    if (!run || run->timedOut) co_return SessionAnswer::Unanswered;
    const auto& exit = run->exit;
    if (exit.signal == 0 && (exit.status == kNotFound || exit.status == 256 - kNotFound))
        co_return SessionAnswer::Gone;
    if (!exit.Success()) co_return SessionAnswer::Unanswered;
    co_return hasValuesObject(run->out) ? SessionAnswer::Live : SessionAnswer::Gone;
}

}  // namespace appgateway
