// One connection of the server: reads the request (bounded in size and
// time), records it, and sends the scripted answer as written: trickled,
// stalled, reset or whole, then waits for the client to leave.
#pragma once

#include <memory>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include "tools/packageserver/ServerState.h"

namespace packageserver {

// Makes the connections of one listener; `tls` tells that it is the TLS one.
class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    ConnectionFactory(std::shared_ptr<PackageServer::State> state, bool tls) : state_(std::move(state)), tls_(tls) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    std::shared_ptr<PackageServer::State> state_;
    const bool tls_;
};

}  // namespace packageserver
