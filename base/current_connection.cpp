#include "base/current_connection.h"

#include <utility>

namespace qv {

std::stop_token CurrentConnection::install() {
    std::stop_source next;
    std::stop_token token = next.get_token();
    std::stop_source previous{std::nostopstate};
    {
        std::lock_guard lock(mu_);
        previous = std::exchange(current_, std::move(next));
    }
    previous.request_stop();  // nothing when there was none
    return token;
}

bool CurrentConnection::end() {
    std::stop_source ended{std::nostopstate};
    {
        std::lock_guard lock(mu_);
        ended = std::exchange(current_, std::stop_source(std::nostopstate));
    }
    if (!ended.stop_possible())
        return false;
    ended.request_stop();
    return true;
}

bool CurrentConnection::leave(const std::stop_token& connection) {
    std::stop_source left{std::nostopstate};
    {
        std::lock_guard lock(mu_);
        if (!current_.stop_possible() || current_.get_token() != connection)
            return false;
        // Released after unlocking: the last owner of the stop state may free it.
        left = std::exchange(current_, std::stop_source(std::nostopstate));
    }
    return true;
}

bool CurrentConnection::isCurrent(const std::stop_token& connection) const {
    std::lock_guard lock(mu_);
    return current_.stop_possible() && current_.get_token() == connection;
}

}  // namespace qv
