// What the server's listeners and connections share: the options and ports,
// the scripted routes with their hit counts, the records, and the
// connections being served (so that stopping can wake them).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <Poco/Net/StreamSocket.h>

#include "tools/packageserver/PackageServer.h"

namespace packageserver {

using Clock = std::chrono::steady_clock;

struct PackageServer::State {
    Options options;
    std::uint16_t port = 0;
    std::uint16_t tlsPort = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<Answer>> routes;
    std::map<std::string, std::size_t> hits;
    std::vector<std::shared_ptr<Record>> records;
    std::set<Poco::Net::StreamSocket*> sockets;  // connections being served
    std::vector<Poco::Net::StreamSocket> served;  // closed, released in stop()
    std::size_t active = 0;
    bool stopping = false;

    void update(const std::shared_ptr<Record>& record, const std::function<void(Record&)>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change(*record);
        }
        changed.notify_all();
    }

    bool isStopping() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }

    // Waits up to `until`; true when the server is stopping.
    bool sleepUntil(Clock::time_point until) const {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, until, [this] { return stopping; });
    }

    // The answer for a request target, counting the hit; none when no route
    // matches.
    std::optional<Answer> answerFor(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex);
        auto route = routes.find(target);
        if (route == routes.end())
            route = routes.find(target.substr(0, target.find('?')));
        if (route == routes.end())
            return std::nullopt;
        std::size_t& hit = hits[route->first];
        const std::vector<Answer>& sequence = route->second;
        const Answer& answer = sequence[std::min(hit, sequence.size() - 1)];
        ++hit;
        return answer;
    }
};

}  // namespace packageserver
